// The ground floor both programs share: the dynamic JSON value, text and time helpers, errors
// as values, files, child processes (run to their end, or spoken to in lines), timers and
// the logger.
#pragma once
