#include "host/pending.h"

#include "host/storage.h"


