// (Being written: the server behind http_server.h.)
#include "web/http_server.h"
