/* A core whose version entry fails, as SHELVIX_BROKEN_VERSION says: "null" gives no reply,
 * anything else is the error text of the envelope. */
#include <stdlib.h>
#include <string.h>

#include "shelvix_ffi.h"

char* ffi_version(void) {
  const char* how = getenv("SHELVIX_BROKEN_VERSION");
  if (!how || strcmp(how, "null") == 0) return NULL;
  const char* head = "{\"error\":\"";
  char* reply = malloc(strlen(head) + strlen(how) + 3);
  strcpy(reply, head);
  strcat(reply, how);
  strcat(reply, "\"}");
  return reply;
}

void ffi_free_string(char* reply) { free(reply); }
void ffi_free_bytes(ByteBuf buf) { free(buf.data); }
