#include "base/errors/exception.h"
#include "connection/fair_queue.h"
