#include "base/errors/exception.h"
#include "session/client_session.h"
#include <vector>
