/* A C program whose threads call modules of one connection handle at once, each call failing in the ordinary
 * course: threads_on_one_handle HOST PORT THREADS SHARING CALL ENDING.
 *   SHARING  "shared": every thread calls one module; "each": a module of its own each;
 *   CALL     "get": a get of a parameter the module does not have, named after the thread; "walk": a step
 *            past the last node of what a read handed over;
 *   ENDING   "join": each thread does its rounds, then main joins them, destroys the handle and returns;
 *            "exit": main calls exit(0) once every thread has done a round, while they go on calling; an
 *            exit function of the program's then makes one more failing call on main's thread, whose last
 *            error must be a text (else it ends the program with 41).
 * A round is the failing call, after which the thread's last error must be the text that call gave when main
 * made it alone, then a get that succeeds, after which it must be empty. Until the exit begins, a round that
 * goes otherwise ends the program with the number of the check (its texts on standard error); else it exits 0. */

#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <tolva/qxapi.h>

enum { MAX_THREADS = 32, ROUNDS = 300, TEXT = 1024 };

static QXConnectionProxy* conn;
static int walk;
static int ending;
/* Set just before exit() is called: from then on calls are refused with texts of their own. */
static atomic_int exiting;
static atomic_int started;
/* The number of the first check that failed, else 0. */
static atomic_int failure;

struct Worker {
  pthread_t thread;
  QXModuleHandle module;
  char parameter[32];
  /* What the failing call leaves as the last error when made alone. */
  char expected[TEXT];
};

static struct Worker workers[MAX_THREADS];

static QXResult_enum failingCall(struct Worker* w) {
  char path[256];
  uint32_t valueType = 0;
  uint64_t chunks = 0;
  QXIntegerData value = 0;
  if (walk) return qxAPIModNextNode(conn, w->module, path, sizeof path, &valueType, &chunks);
  return qxAPIModGetInteger(conn, w->module, w->parameter, &value);
}

static void lastError(char* text) {
  if (qxAPIGetLastError(conn, text, TEXT) != QX_SUCCESS) strcpy(text, "<unreadable>");
}

/* Records the first failed check, unless the exit has begun. */
static int fail(int check, const char* expected, const char* found) {
  int none = 0;
  if (atomic_load(&exiting)) return 0;
  if (atomic_compare_exchange_strong(&failure, &none, check)) {
    fprintf(stderr, "check %d: expected \"%s\", found \"%s\"\n", check, expected, found);
  }
  return 1;
}

static void* work(void* argument) {
  struct Worker* w = argument;
  int round;
  for (round = 0; ending || round < ROUNDS; ++round) {
    char text[TEXT];
    QXIntegerData cols = 0;
    if (failingCall(w) == QX_SUCCESS && fail(31, "a failure", "success")) break;
    lastError(text);
    if (strcmp(text, w->expected) != 0 && fail(32, w->expected, text)) break;
    if (qxAPIModGetInteger(conn, w->module, "grid/cols", &cols) != QX_SUCCESS) {
      lastError(text);
      if (fail(33, "success", text)) break;
    }
    lastError(text);
    if (text[0] != '\0' && fail(34, "", text)) break;
    if (round == 0) atomic_fetch_add(&started, 1);
  }
  return NULL;
}

/* Runs after the library's own exit functions, on the thread that called exit(). */
static void callAtExit(void) {
  char text[TEXT];
  if (failingCall(&workers[0]) == QX_SUCCESS) _exit(41);
  lastError(text);
  if (text[0] == '\0') _exit(41);
}

/* Reads what the module holds and steps to the end of it. */
static int walkToEnd(QXModuleHandle module) {
  char path[256];
  uint32_t valueType = 0;
  uint64_t chunks = 0;
  QXResult_enum const read = qxAPIModRead(conn, module, "");
  /* A read of a module that never ran hands over nothing, with a notice of what it lacks. */
  if (read != QX_SUCCESS && read != QX_WARNING_GENERAL) return 0;
  while (qxAPIModNextNode(conn, module, path, sizeof path, &valueType, &chunks) == QX_SUCCESS) {
  }
  return 1;
}

int main(int argc, char** argv) {
  int threads;
  int shared;
  int i;
  if (argc != 7) return 10;
  threads = atoi(argv[3]);
  shared = strcmp(argv[4], "shared") == 0;
  walk = strcmp(argv[5], "walk") == 0;
  ending = strcmp(argv[6], "exit") == 0;
  if (threads < 1 || threads > MAX_THREADS) return 10;
  if (ending && atexit(callAtExit) != 0) return 10;
  if (qxAPIInit(&conn) != QX_SUCCESS) return 11;
  if (qxAPIConnectEx(conn, argv[1], (uint16_t)atoi(argv[2]), QX_API_VERSION_6, "qxAPI_Core") != QX_SUCCESS) return 12;
  for (i = 0; i < threads; ++i) {
    struct Worker* w = &workers[i];
    if (shared && i > 0) {
      w->module = workers[0].module;
    } else {
      if (qxAPIModCreate(conn, &w->module, "dataAcquisitionModule") != QX_SUCCESS) return 13;
      if (walk && !walkToEnd(w->module)) return 14;
    }
    snprintf(w->parameter, sizeof w->parameter, "nosuch%d", i);
    if (failingCall(w) == QX_SUCCESS) return 15;
    lastError(w->expected);
    if (w->expected[0] == '\0') return 16;
  }
  for (i = 0; i < threads; ++i) {
    if (pthread_create(&workers[i].thread, NULL, work, &workers[i]) != 0) return 17;
  }
  if (ending) {
    struct timespec const pause = {0, 1000000};
    while (atomic_load(&started) < threads && atomic_load(&failure) == 0) nanosleep(&pause, NULL);
    if (atomic_load(&failure) != 0) return atomic_load(&failure);
    atomic_store(&exiting, 1);
    exit(0);
  }
  for (i = 0; i < threads; ++i) pthread_join(workers[i].thread, NULL);
  if (qxAPIDestroy(conn) != QX_SUCCESS) return 18;
  return atomic_load(&failure);
}
