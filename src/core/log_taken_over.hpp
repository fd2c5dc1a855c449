// Making a log file the caller opened (open_log_file) the process's log, without opening it again.
#pragma once

#include <cstdio>

namespace zelkor {

// Makes `opened` the log, which it then owns, as init_logger does with a path.
int init_logger(FILE* opened, int echo);

} // namespace zelkor
