/* A C program that exits while module requests wait on a server that stopped answering:
 * exit_on_stalled_server HOST PORT [execute|sets]. It sets up its recorders, prints "ready" and waits for a line
 * on its standard input (meanwhile its driver stops the server). Then it starts what waits on the server, and
 * waits for another line, after which it calls exit(0):
 *   execute  (the default) one recorder, its device set and a signal subscribed in the set-up; a second thread
 *            executes it, and its reset asks the server;
 *   sets     three recorders, nothing set in the set-up; the main thread sets "device" and "buffersize" on each
 *            (queued: each module thread, applying its device, asks the server, and the other sets wait behind
 *            it).
 * Exits 0 through that exit(); a failed set-up or set ends it with the call's number instead.
 * tests/python/test_exit_on_stalled_server.py drives it. */

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tolva/qxapi.h>

enum { RECORDERS = 3 };

static QXConnectionProxy* conn = NULL;
static QXModuleHandle modules[RECORDERS];

static void* execute(void* unused) {
  (void)unused;
  /* Waits on the stalled server; the exit comes first. */
  qxAPIModExecute(conn, modules[0]);
  return NULL;
}

/* Reads one line of the driver's. */
static int awaitLine(void) {
  char line[64];
  return fgets(line, sizeof line, stdin) != NULL;
}

int main(int argc, char** argv) {
  pthread_t thread;
  int sets;
  int count;
  int i;
  if (argc != 3 && argc != 4) return 10;
  sets = argc == 4 && strcmp(argv[3], "sets") == 0;
  if (argc == 4 && !sets && strcmp(argv[3], "execute") != 0) return 10;
  count = sets ? RECORDERS : 1;
  if (qxAPIInit(&conn) != QX_SUCCESS) return 11;
  if (qxAPIConnectEx(conn, argv[1], (uint16_t)atoi(argv[2]), QX_API_VERSION_6, "qxAPI_Core") != QX_SUCCESS) return 12;
  for (i = 0; i < count; ++i) {
    if (qxAPIModCreate(conn, &modules[i], "trigger") != QX_SUCCESS) return 13;
  }
  if (!sets) {
    if (qxAPIModSetString(conn, modules[0], "device", "dev1234") != QX_SUCCESS) return 14;
    /* Applies the set above on the module thread while the server still answers. */
    if (qxAPIModSubscribe(conn, modules[0], "/dev1234/demods/0/sample") != QX_SUCCESS) return 15;
  }
  printf("ready\n");
  fflush(stdout);
  if (!awaitLine()) return 16;
  if (sets) {
    for (i = 0; i < count; ++i) {
      if (qxAPIModSetString(conn, modules[i], "device", "dev1234") != QX_SUCCESS) return 19;
      if (qxAPIModSetDoubleData(conn, modules[i], "buffersize", 2.0) != QX_SUCCESS) return 20;
    }
  } else if (pthread_create(&thread, NULL, execute, NULL) != 0) {
    return 17;
  }
  if (!awaitLine()) return 18;
  exit(0);
}
