#include "broker/path_index.h"
#include "broker/broker.h"
