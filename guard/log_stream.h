// The guard's process-wide log stream: one line writer shared by the guard's
// file log and the adb client's trace lines. Until the guard points it
// elsewhere it writes to standard error with a date-and-time prefix.
//
// Every line is built whole under one lock and handed to the destination in
// one call, so lines of concurrent tasks never mix.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace logstream {

// Receives one finished line, line break included, and writes it in one go.
using Writer = std::function<void(const std::string& line)>;

// A writer to standard error / output in one write: Unicode on a console,
// UTF-8 bytes otherwise (guard/console.h).
Writer standardError();
Writer standardOutput();

// Points the stream at `writer`; an empty writer discards every line.
void setWriter(Writer writer);

// Line header: with `dateTime` "YYYY/MM/DD HH:MM:SS " (local time), then
// `sourceTag` followed by ": " when the tag is not empty.
void setPrefix(bool dateTime, std::string sourceTag);

// Writes `message` as one line (a line break is added unless it ends in one).
void output(std::string_view message);

}  // namespace logstream
