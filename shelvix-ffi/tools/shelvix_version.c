/* Prints the core's version reply. */
#include <stdio.h>

#include "shelvix_ffi.h"

int main(void) {
  char* reply = ffi_version();
  if (!reply) {
    fputs("version failed: no reply\n", stderr);
    return 1;
  }
  puts(reply);
  ffi_free_string(reply);
  return 0;
}
