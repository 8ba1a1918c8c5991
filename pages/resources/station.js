// The station page's script: reads the station's state from its event stream
// (a whole state in each message) and shows one tile a slot. Every text is set
// as text (textContent), never as markup: serial numbers are a probe's bytes.
"use strict";

(function () {
  const slotsEl = document.getElementById("slots");
  const bannerEl = document.getElementById("banner");
  const countsEl = document.getElementById("counts");
  const nameEl = document.getElementById("station-name");
  const imagesEl = document.getElementById("station-images");
  const announceEl = document.getElementById("announcements");

  let tiles = [];
  let lastOutcomes = [];
  let stopped = false;
  let source = null;
  let retryTimer = null;

  function element(tag, className) {
    const el = document.createElement(tag);
    if (className) el.className = className;
    return el;
  }

  function showBanner(kind, text) {
    bannerEl.className = "banner " + kind;
    bannerEl.textContent = text;
  }

  function hideBanner() {
    bannerEl.className = "banner hidden";
    bannerEl.textContent = "";
  }

  function makeTile() {
    const tile = element("section", "tile waiting");
    tile.tabIndex = 0;
    const port = element("div", "port");
    const serial = element("div", "serial");
    const step = element("div", "step");
    const bar = element("div", "bar hidden");
    bar.setAttribute("role", "progressbar");
    bar.setAttribute("aria-valuemin", "0");
    bar.setAttribute("aria-valuemax", "100");
    bar.setAttribute("aria-valuenow", "0");
    const fill = element("div", "fill");
    bar.appendChild(fill);
    const outcome = element("div", "outcome");
    const cause = element("div", "cause");
    tile.append(port, serial, step, bar, outcome, cause);
    return { tile, port, serial, step, bar, fill, outcome, cause };
  }

  // The big word of a tile: the outcome, or what the slot is doing.
  function outcomeText(slot) {
    switch (slot.state) {
      case "ended":
        return "slot ended";
      case "passed":
      case "failed":
      case "skipped":
      case "interrupted":
        return slot.outcome;
      case "problem":
        return "port problem";
      case "working":
        return slot.in_progress ? slot.percent + " %" : "working";
      default:
        return "waiting for a probe";
    }
  }

  function causeText(slot) {
    if (slot.state === "failed" || slot.state === "interrupted") return slot.cause;
    if (slot.state === "problem") return slot.problem;
    return "";
  }

  function renderSlot(t, slot) {
    t.tile.className = "tile " + slot.state;
    t.port.textContent = slot.adapter ? slot.port + " (" + slot.adapter + ")" : slot.port;
    t.serial.textContent = slot.serial !== "" ? slot.serial : "-";
    let step = "";
    if (slot.state === "working" || slot.state === "waiting") {
      step = slot.step;
    } else if (slot.outcome !== null && !slot.has_probe && !slot.ended) {
      step = "probe taken off the line";
    }
    t.step.textContent = step;
    const showBar = slot.state === "working" && slot.in_progress;
    t.bar.className = showBar ? "bar" : "bar hidden";
    t.bar.setAttribute("aria-valuenow", String(slot.percent));
    t.bar.setAttribute("aria-label", slot.step || "progress");
    t.fill.style.width = slot.percent + "%";
    t.outcome.textContent = outcomeText(slot);
    t.cause.textContent = causeText(slot);
    t.tile.setAttribute("aria-label", slot.port + ": " + outcomeText(slot));
  }

  function layout(count) {
    const wide = window.innerWidth >= window.innerHeight;
    let columns = Math.max(1, Math.ceil(Math.sqrt(count)));
    let rows = Math.max(1, Math.ceil(count / columns));
    if (!wide) [columns, rows] = [rows, columns];
    slotsEl.style.setProperty("--columns", String(columns));
    slotsEl.style.setProperty("--rows", String(rows));
  }

  function announce(slot) {
    const line = element("p");
    let text = slot.port + ": " + (slot.serial || "probe") + " " + slot.outcome;
    if (slot.state === "failed" || slot.state === "interrupted") text += ": " + slot.cause;
    line.textContent = text;
    announceEl.appendChild(line);
    while (announceEl.childNodes.length > 20) announceEl.removeChild(announceEl.firstChild);
  }

  function render(state) {
    if (!state || !Array.isArray(state.slots)) return;
    const s = state.station || {};
    nameEl.textContent = "Station " + (s.name || "");
    let images = "firmware " + (s.firmware || "-") + ", logic " + (s.logic || "-");
    if (s.plan !== null && s.plan !== undefined) {
      images += " | plan " + s.plan + " (" + s.plan_rows + " probes)";
    } else if (s.pool !== null && s.pool !== undefined) {
      images += " | pool " + s.pool;
    }
    imagesEl.textContent = images;
    const c = state.counts || {};
    let counts =
      c.passed + " passed, " + c.failed + " failed, " + c.skipped + " skipped, " +
      "first-pass yield " + c.yield_text + ", " + c.probes_per_hour + " probes/h";
    if (c.interrupted > 0) counts += ", " + c.interrupted + " interrupted";
    if (state.stopping && !state.stopped) counts += " | ending";
    countsEl.textContent = counts;

    if (tiles.length !== state.slots.length) {
      slotsEl.replaceChildren();
      tiles = state.slots.map(() => makeTile());
      tiles.forEach((t) => slotsEl.appendChild(t.tile));
      lastOutcomes = state.slots.map((slot) => slot.outcome);
      layout(tiles.length);
    }
    state.slots.forEach((slot, i) => {
      renderSlot(tiles[i], slot);
      if (slot.outcome !== lastOutcomes[i] && slot.outcome !== null) announce(slot);
      lastOutcomes[i] = slot.outcome;
    });
    document.title = (s.name ? s.name + " - " : "") + "KRT700 station";
    if (state.stopped) showStopped();
  }

  function showStopped() {
    stopped = true;
    showBanner("stopped", "The station has stopped. The tiles show its last state.");
    if (source) {
      source.close();
      source = null;
    }
    if (retryTimer) {
      clearTimeout(retryTimer);
      retryTimer = null;
    }
  }

  function connect() {
    retryTimer = null;
    if (stopped) return;
    source = new EventSource("events");
    source.onopen = () => {
      if (!stopped) hideBanner();
    };
    source.onmessage = (event) => {
      let state = null;
      try {
        state = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      render(state);
    };
    source.addEventListener("end", () => showStopped());
    source.onerror = () => {
      if (stopped) return;
      showBanner("lost", "Connection to the station lost - reconnecting...");
      // The browser tries again by itself unless the answer was no event
      // stream at all; then try again here, a little later.
      if (source && source.readyState === EventSource.CLOSED) {
        source = null;
        if (!retryTimer) retryTimer = setTimeout(connect, 2000);
      }
    };
  }

  window.addEventListener("resize", () => layout(tiles.length));
  connect();
})();
