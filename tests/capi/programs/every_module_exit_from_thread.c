/* A C program that runs a module of every kind while its main thread reads and lists them, and whose second
 * thread calls exit(0) after a random wait of up to 1.5 s: every_module_exit_from_thread HOST PORT SEED.
 * Exits 0 through that exit(); a failed connection ends it with the call's number instead. A module
 * whose run the server refuses (an instrument it does not fit) still has its thread, which is what counts. */

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <tolva/qxapi.h>

enum { KINDS = 9 };

static unsigned exitDelayUs;

static void* exitLater(void* unused) {
  struct timespec wait;
  (void)unused;
  wait.tv_sec = exitDelayUs / 1000000u;
  wait.tv_nsec = (long)(exitDelayUs % 1000000u) * 1000L;
  nanosleep(&wait, NULL);
  exit(0);
}

/* Sets what each kind needs to run; a refusal is left to the module's own report. */
static void prepare(QXConnectionProxy* conn, QXModuleHandle module, const char* kind) {
  qxAPIModSetString(conn, module, "device", "dev1234");
  if (kind[0] == 'd' || kind[0] == 't' || kind[0] == 'z') {
    qxAPIModSubscribe(conn, module, "/dev1234/demods/0/sample");
  } else if (kind[0] == 's' && kind[1] == 'c') {
    qxAPIModSubscribe(conn, module, "/dev1234/scopes/0/wave");
  } else if (kind[0] == 's') {
    qxAPIModSetIntegerData(conn, module, "samplecount", 50);
    qxAPIModSubscribe(conn, module, "/dev1234/demods/0/sample");
  } else if (kind[0] == 'm') {
    qxAPIModSetString(conn, module, "devices", "dev1234");
    qxAPIModSetIntegerData(conn, module, "start", 1);
  } else if (kind[0] == 'p') {
    qxAPIModSetIntegerData(conn, module, "calculate", 1);
  }
}

int main(int argc, char** argv) {
  static const char* const kinds[KINDS] = {
      "dataAcquisitionModule", "sweep",      "trigger",   "scopeModule",          "zoomFFT",
      "impedanceModule",       "pidAdvisor", "awgModule", "multiDeviceSyncModule"};
  QXModuleHandle modules[KINDS];
  QXConnectionProxy* conn = NULL;
  pthread_t thread;
  int i;
  if (argc != 4) return 10;
  srand((unsigned)strtoul(argv[3], NULL, 10));
  exitDelayUs = (unsigned)(rand() % 1500000);
  if (qxAPIInit(&conn) != QX_SUCCESS) return 11;
  if (qxAPIConnectEx(conn, argv[1], (uint16_t)atoi(argv[2]), QX_API_VERSION_6, "qxAPI_Core") != QX_SUCCESS) return 12;
  /* The exit may come while the modules are still being made. */
  if (pthread_create(&thread, NULL, exitLater, NULL) != 0) return 13;
  for (i = 0; i < KINDS; ++i) {
    /* Refused once the exit has begun; main goes on calling, since a return from main now would be a second
     * exit beside the first. */
    if (qxAPIModCreate(conn, &modules[i], kinds[i]) != QX_SUCCESS) {
      modules[i] = 0;
      continue;
    }
    prepare(conn, modules[i], kinds[i]);
    qxAPIModExecute(conn, modules[i]);
  }
  for (;;) {
    for (i = 0; i < KINDS; ++i) {
      char path[1024];
      char nodes[8192];
      uint32_t valueType = 0;
      uint64_t chunks = 0;
      QXDoubleData progress = 0;
      QXIntegerData finished = 0;
      QXDoubleData value = 0;
      qxAPIModProgress(conn, modules[i], &progress);
      qxAPIModFinished(conn, modules[i], &finished);
      if (qxAPIModRead(conn, modules[i], "") == QX_SUCCESS) {
        while (qxAPIModNextNode(conn, modules[i], path, sizeof path, &valueType, &chunks) == QX_SUCCESS) {
        }
      }
      /* A pattern over the module's parameters, made anew by each call. */
      qxAPIModListNodes(conn, modules[i], "*", nodes, sizeof nodes, 0);
      qxAPIGetValueD(conn, "/dev1234/demods/0/rate", &value);
    }
  }
}
