#include "workers.h"

// A page opened from a file cannot share memory with other workers, so the
// conversion has the page's one worker.
unsigned cores_available() { return 1; }
