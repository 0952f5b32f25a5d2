#include "pathindex/path_index.h"
#include "broker/broker.h"
