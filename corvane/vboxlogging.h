#ifndef CORVANE_VBOXLOGGING_H
#define CORVANE_VBOXLOGGING_H

// The wrapper's log: every message is one line on standard error, made of
// the local time ("%Y-%m-%d %H:%M:%S"), the process id in parentheses, a
// colon, a blank and the message. Each line goes out in a single write of
// the stream, so lines of several threads never mix; the stream is not
// flushed here. errno is left as the caller had it. Safe to call from any
// thread.

// Writes one log line for the printf-style format and its arguments.
// Returns the length of the message part; 0 (and nothing written) for a null
// format; negative when the message cannot be formatted (the line is then
// written with an empty message).
int vboxlog_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
