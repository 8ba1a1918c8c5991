// The records dashboard: asks the program's JSON answers every few seconds
// and draws them. Every text goes in through textContent, never as markup,
// so a serial number or a cause holding "<script>" shows as text.
"use strict";

(function () {
  const SVG = "http://www.w3.org/2000/svg";
  const REFRESH_MS = 5000;
  const COLOURS = ["#2563a8", "#d97706", "#0f8a6b", "#9333ea", "#be123c", "#4d7c0f", "#0e7490", "#7c2d12"];
  let searched = null;  // the serial text whose history is shown

  function byId(id) { return document.getElementById(id); }

  function element(tag, text, className) {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (className) e.className = className;
    return e;
  }

  function svg(tag, attributes) {
    const e = document.createElementNS(SVG, tag);
    for (const name in attributes) e.setAttribute(name, String(attributes[name]));
    return e;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  function cell(row, text, className) {
    const td = element("td", text, className);
    row.appendChild(td);
    return td;
  }

  function resultCell(row, result) {
    cell(row, result, "result " + result);
  }

  function emptyRow(body, columns, text) {
    const tr = document.createElement("tr");
    const td = element("td", text, "empty");
    td.colSpan = columns;
    tr.appendChild(td);
    body.appendChild(tr);
  }

  function yieldText(y) { return y === null || y === undefined ? "-" : y.toFixed(1) + " %"; }

  function seconds(ms) { return (ms / 1000).toFixed(1) + " s"; }

  function shortTime(utc) { return utc ? utc.replace("T", " ").replace(/\.\d+Z$/, "") : ""; }

  async function get(path, parameters) {
    const query = new URLSearchParams();
    for (const name in parameters) {
      if (parameters[name] !== "" && parameters[name] !== undefined) query.set(name, parameters[name]);
    }
    const text = query.toString();
    const answer = await fetch(path + (text ? "?" + text : ""), { cache: "no-store" });
    const body = await answer.json();
    if (!answer.ok) throw new Error(body.error || "answer " + answer.status);
    return body;
  }

  function filters() {
    const days = parseInt(byId("days").value, 10);
    return {
      days: Number.isInteger(days) && days >= 1 && days <= 366 ? days : 14,
      station: byId("station").value,
    };
  }

  function fillStations(stations) {
    const select = byId("station");
    const chosen = select.value;
    const have = Array.from(select.options).map((o) => o.value);
    for (const name of stations) {
      if (!have.includes(name)) {
        const option = element("option", name);
        option.value = name;
        select.appendChild(option);
      }
    }
    select.value = chosen;
  }

  function dayList(from, to) {
    const days = [];
    const end = new Date(to + "T00:00:00Z");
    for (let d = new Date(from + "T00:00:00Z"); d <= end; d.setUTCDate(d.getUTCDate() + 1)) {
      days.push(d.toISOString().slice(0, 10));
    }
    return days;
  }

  // Grouped bars: a group a day, a bar a station, its height the day's
  // first-pass yield; the probes of the day written under the bar's top.
  function drawChart(answer) {
    const chart = byId("chart");
    clear(chart);
    const days = dayList(answer.from, answer.to);
    const stations = answer.stations;
    const width = 960, height = 300;
    const left = 44, right = 12, top = 28, bottom = 36;
    const plotW = width - left - right, plotH = height - top - bottom;
    const root = svg("svg", { viewBox: "0 0 " + width + " " + height, role: "img",
                              "aria-labelledby": "chart-title" });
    const title = svg("title", { id: "chart-title" });
    title.textContent = "First-pass yield a day and station, " + answer.from + " to " + answer.to +
                        " (the table below holds the same numbers)";
    root.appendChild(title);
    for (let p = 0; p <= 100; p += 25) {
      const y = top + plotH - (p / 100) * plotH;
      root.appendChild(svg("line", { x1: left, x2: left + plotW, y1: y, y2: y,
                                     class: p === 0 ? "axis" : "grid" }));
      const label = svg("text", { x: left - 6, y: y + 4, "text-anchor": "end" });
      label.textContent = p + " %";
      root.appendChild(label);
    }
    const groupW = plotW / Math.max(days.length, 1);
    const barW = Math.max(2, Math.min(28, (groupW * 0.8) / Math.max(stations.length, 1)));
    const byKey = new Map();
    for (const row of answer.rows) byKey.set(row.day + "\u0000" + row.station, row);
    const labelEvery = Math.ceil(days.length / 16);
    days.forEach((day, i) => {
      const groupX = left + i * groupW + (groupW - barW * stations.length) / 2;
      stations.forEach((station, s) => {
        const row = byKey.get(day + "\u0000" + station);
        if (!row || row.yield === null) return;
        const h = (row.yield / 100) * plotH;
        const bar = svg("rect", { x: groupX + s * barW, y: top + plotH - h, width: barW - 1,
                                  height: Math.max(h, 1), fill: COLOURS[s % COLOURS.length],
                                  class: "bar" });
        const tip = svg("title", {});
        tip.textContent = day + " " + station + ": " + yieldText(row.yield) + " of " + row.tried +
                          " tried, " + row.probes + " probes";
        bar.appendChild(tip);
        root.appendChild(bar);
      });
      if (i % labelEvery === 0) {
        const label = svg("text", { x: left + i * groupW + groupW / 2, y: top + plotH + 16,
                                    "text-anchor": "middle" });
        label.textContent = day.slice(5);
        root.appendChild(label);
      }
    });
    const legend = svg("g", { class: "legend" });
    let x = left;
    stations.forEach((station, s) => {
      legend.appendChild(svg("rect", { x: x, y: 6, width: 12, height: 12,
                                       fill: COLOURS[s % COLOURS.length] }));
      const name = svg("text", { x: x + 16, y: 16 });
      name.textContent = station;
      legend.appendChild(name);
      x += 16 + Math.min(station.length, 24) * 7 + 18;
    });
    root.appendChild(legend);
    if (answer.rows.length === 0) {
      const none = svg("text", { x: left + plotW / 2, y: top + plotH / 2, "text-anchor": "middle" });
      none.textContent = "no probes in these days";
      root.appendChild(none);
    }
    chart.appendChild(root);
  }

  function showYield(answer) {
    fillStations(answer.stations);
    const t = answer.total;
    byId("totals").textContent = answer.from + " to " + answer.to + ": " + t.probes + " probes, " +
        t.passed + " passed, " + t.failed + " failed, " + t.interrupted + " interrupted, " +
        t.skipped + " skipped; first-pass yield " + yieldText(t.yield);
    drawChart(answer);
    const body = byId("yield-table").tBodies[0];
    clear(body);
    if (answer.rows.length === 0) emptyRow(body, 8, "no probes in these days");
    for (const row of answer.rows.slice().reverse()) {
      const tr = document.createElement("tr");
      cell(tr, row.day, "time");
      cell(tr, row.station);
      cell(tr, row.probes, "number");
      cell(tr, row.passed, "number");
      cell(tr, row.failed, "number");
      cell(tr, row.interrupted, "number");
      cell(tr, row.skipped, "number");
      cell(tr, yieldText(row.yield), "number");
      body.appendChild(tr);
    }
  }

  function serialButton(serial) {
    const button = element("button", serial, "serial-link");
    button.type = "button";
    button.title = "Show this probe's history";
    button.addEventListener("click", () => {
      byId("serial").value = serial;
      search(serial);
    });
    return button;
  }

  function showLatest(answer) {
    const body = byId("latest-table").tBodies[0];
    clear(body);
    if (answer.probes.length === 0) emptyRow(body, 6, "no probes recorded");
    for (const p of answer.probes) {
      const tr = document.createElement("tr");
      cell(tr, shortTime(p.start), "time");
      cell(tr, p.station);
      cell(tr, "", "serial").appendChild(serialButton(p.serial));
      resultCell(tr, p.result);
      cell(tr, p.cause);
      cell(tr, seconds(p.duration_ms), "number");
      body.appendChild(tr);
    }
  }

  function showCauses(answer) {
    const body = byId("causes-table").tBodies[0];
    clear(body);
    if (answer.causes.length === 0) emptyRow(body, 3, "no failures in these days");
    for (const c of answer.causes) {
      const tr = document.createElement("tr");
      cell(tr, c.cause);
      cell(tr, c.count, "number");
      cell(tr, shortTime(c.last), "time");
      body.appendChild(tr);
    }
  }

  function showHistory(answer) {
    const table = byId("history-table");
    const body = table.tBodies[0];
    clear(body);
    const n = answer.records.length;
    byId("history-caption").textContent = "Serial number " + answer.serial + ": " + n +
        (n === 1 ? " attempt" : " attempts") + (answer.more ? " (the newest shown)" : "") + ", newest first";
    byId("search-state").textContent = n === 0 ? "No probe with serial number " + answer.serial + " in the records." : "";
    table.hidden = n === 0;
    for (const r of answer.records) {
      const tr = document.createElement("tr");
      cell(tr, shortTime(r.start), "time");
      cell(tr, r.station);
      cell(tr, r.command);
      resultCell(tr, r.result);
      cell(tr, r.cause);
      cell(tr, r.firmware_before + " \u2192 " + r.firmware_after);
      cell(tr, r.logic_before + " \u2192 " + r.logic_after);
      cell(tr, r.ip);
      cell(tr, r.operator);
      body.appendChild(tr);
    }
  }

  async function search(serial) {
    searched = serial;
    if (serial === "") {
      byId("history-table").hidden = true;
      byId("search-state").textContent = "";
      return;
    }
    try {
      showHistory(await get("/api/probe", { serial: serial }));
    } catch (e) {
      byId("history-table").hidden = true;
      byId("search-state").textContent = "Cannot search: " + e.message;
    }
  }

  async function refresh() {
    const f = filters();
    const state = byId("state");
    try {
      const [yieldAnswer, latest, causes] = await Promise.all([
        get("/api/yield", { days: f.days, station: f.station }),
        get("/api/latest", { limit: 25, station: f.station }),
        get("/api/causes", { days: f.days, station: f.station, limit: 10 }),
      ]);
      showYield(yieldAnswer);
      showLatest(latest);
      showCauses(causes);
      if (searched) await search(searched);
      state.textContent = "updated " + new Date().toLocaleTimeString();
      state.className = "state";
    } catch (e) {
      state.textContent = "not updated: " + e.message;
      state.className = "state lost";
    }
  }

  document.addEventListener("DOMContentLoaded", () => {
    byId("search").addEventListener("submit", (event) => {
      event.preventDefault();
      search(byId("serial").value);
    });
    byId("filters").addEventListener("submit", (event) => event.preventDefault());
    byId("days").addEventListener("change", refresh);
    byId("station").addEventListener("change", refresh);
    refresh();
    setInterval(refresh, REFRESH_MS);
  });
})();
