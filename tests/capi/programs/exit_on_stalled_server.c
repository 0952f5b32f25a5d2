/* A C program that exits while a module's request waits on a server that stopped answering:
 * exit_on_stalled_server HOST PORT. It sets up a recorder, prints "ready" and waits for a line on its standard
 * input (meanwhile its driver stops the server). Then a second thread executes the recorder, whose reset asks
 * the server, and the main thread waits for another line, after which it calls exit(0). Exits 0 through that
 * exit(); a failed set-up ends it with the call's number instead. tests/python/test_exit_on_stalled_server.py
 * drives it. */

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <tolva/qxapi.h>

static QXConnectionProxy* conn = NULL;
static QXModuleHandle module = 0;

static void* execute(void* unused) {
  (void)unused;
  /* Waits on the stalled server; the exit comes first. */
  qxAPIModExecute(conn, module);
  return NULL;
}

/* Reads one line of the driver's. */
static int awaitLine(void) {
  char line[64];
  return fgets(line, sizeof line, stdin) != NULL;
}

int main(int argc, char** argv) {
  pthread_t thread;
  if (argc != 3) return 10;
  if (qxAPIInit(&conn) != QX_SUCCESS) return 11;
  if (qxAPIConnectEx(conn, argv[1], (uint16_t)atoi(argv[2]), QX_API_VERSION_6, "qxAPI_Core") != QX_SUCCESS) return 12;
  if (qxAPIModCreate(conn, &module, "trigger") != QX_SUCCESS) return 13;
  if (qxAPIModSetString(conn, module, "device", "dev1234") != QX_SUCCESS) return 14;
  /* Applies the set above on the module thread while the server still answers. */
  if (qxAPIModSubscribe(conn, module, "/dev1234/demods/0/sample") != QX_SUCCESS) return 15;
  printf("ready\n");
  fflush(stdout);
  if (!awaitLine()) return 16;
  if (pthread_create(&thread, NULL, execute, NULL) != 0) return 17;
  if (!awaitLine()) return 18;
  exit(0);
}
