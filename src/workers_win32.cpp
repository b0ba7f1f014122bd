/*
 * Counts the processors in the process's affinity mask.
 */
#include "workers.h"

#include <windows.h>

unsigned cores_available() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 0;
  unsigned cores = 0;
  // Each pass clears the lowest set bit: 12, 8, 0 counts two.
  for (; process != 0; process &= process - 1) ++cores;
  return cores;
}
