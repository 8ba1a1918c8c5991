// The JSON Lines a station process and its slots speak, one object a line.
//
// Slot to station (the slot's standard output), member "event":
//   ready      {"port"}                               the slot runs
//   port       {"problem"}                            a port problem ("" once reached again)
//   found      {"serial_hex","mac","loader","firmware","logic",
//               "newest_firmware","newest_logic"}     a probe answered; a decision is awaited
//   status     {"text"}                               a status text of the flows
//   progress   {"task","label","percent"}             a long step's progress
//   done       {"result","serial_hex","before":{...},"after":{...},"failed_step","cause",
//               "final_status","step_log":[...],"note"}
//                                                     the probe's outcome; an "ack" is awaited
//   left       {"serial_hex"}                         the probe has left the line
// Versions are numbers (VersionNumber); serial numbers travel as hex, byte for byte.
//
// Station to slot (the slot's standard input), member "do":
//   work  {"ip","mask","gateway"}  update, verify, the network setup when "ip" is not empty, start
//   skip                           done before: nothing written
//   fail  {"cause"}                fails before anything is written
//   ack                            the record is committed: the slot may go on
//   retry                          a failed probe still on the line is taken again
//   stop                           no new probe; the slot ends once it is idle
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace krt::station {

using Message = nlohmann::json;

// Bytes as lower-case hex, and back (nothing for text that is not hex).
std::string ToHex(std::string_view bytes);
std::optional<std::string> FromHex(std::string_view hex);

// One message as a line (invalid UTF-8 in a text is replaced, never thrown).
std::string MessageLine(const Message& message);

// Parses one line; nullopt when it is not a JSON object.
std::optional<Message> ParseMessage(std::string_view line);

// The string member `key`, or "".
std::string TextOf(const Message& message, const char* key);
// The number member `key` as an integer, or `otherwise`.
long long NumberOf(const Message& message, const char* key, long long otherwise = 0);

}  // namespace krt::station
