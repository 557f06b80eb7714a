// The terminal: whether a descriptor is one, and reading a line from it with
// echo switched off (for passwords).
#ifndef SKYVANE_BASE_TERMINAL_H_
#define SKYVANE_BASE_TERMINAL_H_

#include <functional>
#include <string>

#include "base/error.h"

namespace skyvane::base {

// Reported when input ends before anything was read; its text is "EOF".
inline const ErrorKind kEndOfInput{"EOF"};

bool IsTerminal(int fd);

// Reads one line from the terminal `fd` with echo off. For the read the
// terminal is put in canonical mode with echo off, signal keys active and
// carriage return mapped to line feed; its previous settings are restored on
// every way out, also when SIGINT, SIGTERM or SIGHUP ends the process during
// the read (the signal is then delivered again with its default action).
//
// Bytes are taken one at a time: a line feed ends the line (and is not
// returned), carriage returns are dropped, a backspace (8) removes the last
// byte collected. End of input ends the line when a byte was collected and
// fails with "EOF" (kEndOfInput) otherwise. Nothing is trimmed.
//
// `prompt`, when given, is called once echo is off and before the first
// byte is read (or, when echo cannot be switched off, before failing), so
// that nothing typed right after a prompt can be echoed.
Result<std::string> ReadLineNoEcho(int fd, const std::function<void()>& prompt = {});

}  // namespace skyvane::base

#endif  // SKYVANE_BASE_TERMINAL_H_
