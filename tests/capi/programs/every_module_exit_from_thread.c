/* A C program that calls exit(0) at a random moment while other threads call the library:
 * every_module_exit_from_thread HOST PORT SEED [MIX]. The mixes (the table below):
 *   modules  (the default) runs a module of every kind while the main thread reads and lists them; a second
 *            thread, started once connected, exits after up to 1.5 s;
 *   connect, find, list, create: the main thread connects and disconnects, finds a device, lists with a
 *            wildcard or makes and clears modules, again and again; the exiting thread is started before
 *            qxAPIInit, so the exit may also come while the first connection is made;
 *   workers  two threads connect and make modules again and again, and the main thread exits;
 *   setters  each of four threads connects, makes a module and sets and gets one of its parameters without
 *            pause; once every one has had a value back, a further thread exits within 0.2 s, just after a
 *            set returned (while its get waits for the module's thread to apply it), printing "exit at " and
 *            the monotonic clock's reading in nanoseconds just before it calls exit().
 * Exits 0 through that exit(). A call that fails before the exit begins makes the exit's status the number of
 * that call instead (in the modules mix, a failed connection ends it with the call's number). A module whose
 * run the server refuses (an instrument it does not fit) still has its thread, which is what counts. */

#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <tolva/qxapi.h>

enum { KINDS = 9, WORKERS = 2, SETTERS = 4 };

static const char* const kinds[KINDS] = {
    "dataAcquisitionModule", "sweep",      "trigger",   "scopeModule",          "zoomFFT",
    "impedanceModule",       "pidAdvisor", "awgModule", "multiDeviceSyncModule"};

static const char* host;
static uint16_t port;
static unsigned exitDelayUs;
/* Set just before exit() is called: from then on a call may be refused, or see its connection go. */
static atomic_int exiting;
/* The number of the first call that failed before the exit began, else 0. */
static atomic_int failure;

static void check(int ok, int call) {
  int none = 0;
  if (!ok && !atomic_load(&exiting)) atomic_compare_exchange_strong(&failure, &none, call);
}

static void waitForExit(void) {
  struct timespec wait;
  wait.tv_sec = exitDelayUs / 1000000u;
  wait.tv_nsec = (long)(exitDelayUs % 1000000u) * 1000L;
  nanosleep(&wait, NULL);
  atomic_store(&exiting, 1);
}

static void* exitLater(void* unused) {
  (void)unused;
  waitForExit();
  exit(atomic_load(&failure));
}

static QXConnectionProxy* connected(void) {
  QXConnectionProxy* conn = NULL;
  check(qxAPIInit(&conn) == QX_SUCCESS, 21);
  if (conn == NULL) return NULL;
  check(qxAPIConnectEx(conn, host, port, QX_API_VERSION_6, "qxAPI_Core") == QX_SUCCESS, 22);
  return conn;
}

static void disconnected(QXConnectionProxy* conn) {
  if (conn == NULL) return;
  qxAPIDisconnect(conn);
  qxAPIDestroy(conn);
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

static int runModules(void) {
  QXModuleHandle modules[KINDS];
  QXConnectionProxy* conn = NULL;
  pthread_t thread;
  int i;
  if (qxAPIInit(&conn) != QX_SUCCESS) return 11;
  if (qxAPIConnectEx(conn, host, port, QX_API_VERSION_6, "qxAPI_Core") != QX_SUCCESS) return 12;
  /* The exit may come while the modules are still being made. */
  if (pthread_create(&thread, NULL, exitLater, NULL) != 0) return 13;
  for (i = 0; i < KINDS; ++i) {
    /* Refused once the exit has begun; main goes on calling. */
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

/* Each builds a new session (its node documents' patterns, and its I/O thread's path index). */
static void connectAgain(void) {
  for (;;) {
    QXConnectionProxy* conn = connected();
    QXDoubleData value = 0;
    if (conn != NULL) check(qxAPIGetValueD(conn, "/dev1234/demods/0/rate", &value) == QX_SUCCESS, 23);
    disconnected(conn);
  }
}

/* An address of each form the find parses, none of which needs the network; a new handle each time. */
static void findAgain(void) {
  char address[2][64];
  snprintf(address[0], sizeof address[0], "%s:%u", host, (unsigned)port);
  snprintf(address[1], sizeof address[1], "localhost:%u", (unsigned)port);
  for (;;) {
    QXConnectionProxy* conn = NULL;
    const char* id = NULL;
    check(qxAPIInit(&conn) == QX_SUCCESS, 21);
    if (conn == NULL) continue;
    check(qxAPIDiscoveryFind(conn, address[0], &id) == QX_SUCCESS, 24);
    check(qxAPIDiscoveryFind(conn, address[1], &id) == QX_SUCCESS, 24);
    qxAPIDestroy(conn);
  }
}

/* Each listing makes a pattern of its wildcard. */
static void listAgain(void) {
  static const char* const wildcards[] = {"/dev1234/demods/*/rate", "/*/sigins/*", "/dev1234/*/0"};
  QXConnectionProxy* conn = connected();
  int i;
  for (i = 0;; i = (i + 1) % 3) {
    char nodes[65536];
    if (conn != NULL) {
      check(qxAPIListNodes(conn, wildcards[i], nodes, sizeof nodes, QX_LIST_NODES_NONE) == QX_SUCCESS, 25);
    }
  }
}

/* Creation is refused once the exit has begun, and so is a clear's call. */
static void createAgain(void) {
  QXConnectionProxy* conn = connected();
  int i;
  for (i = 0;; i = (i + 1) % KINDS) {
    QXModuleHandle module = 0;
    if (conn == NULL) continue;
    if (qxAPIModCreate(conn, &module, kinds[i]) == QX_SUCCESS) {
      check(qxAPIModClear(conn, module) == QX_SUCCESS, 27);
    } else {
      check(0, 26);
    }
  }
}

static void* work(void* unused) {
  (void)unused;
  for (;;) {
    QXConnectionProxy* conn = connected();
    QXModuleHandle module = 0;
    if (conn != NULL && qxAPIModCreate(conn, &module, "dataAcquisitionModule") == QX_SUCCESS) {
      qxAPIModSubscribe(conn, module, "/dev1234/demods/0/sample");
      qxAPIModExecute(conn, module);
      qxAPIModClear(conn, module);
    }
    disconnected(conn);
  }
  return NULL;
}

/* The setters that have had their first value back, and the sets made. */
static atomic_int settersGoing;
static atomic_uint setsMade;

/* Each set is queued for the module's thread, and each get waits for it to be applied. A connection of its
 * own: the failures that end the calls once the exit has begun are kept as the connection's last error. */
static void* setAndGet(void* unused) {
  QXConnectionProxy* conn = connected();
  QXModuleHandle module = 0;
  QXIntegerData i;
  (void)unused;
  if (conn == NULL) return NULL;
  if (qxAPIModCreate(conn, &module, "dataAcquisitionModule") != QX_SUCCESS) {
    check(0, 26);
    return NULL;
  }
  for (i = 0;; i = (i + 1) % 1000) {
    QXIntegerData value = 0;
    check(qxAPIModSetIntegerData(conn, module, "historylength", 100 + i) == QX_SUCCESS, 28);
    atomic_fetch_add(&setsMade, 1u);
    check(qxAPIModGetInteger(conn, module, "historylength", &value) == QX_SUCCESS, 29);
    if (i == 0) atomic_fetch_add(&settersGoing, 1);
  }
}

/* Exits as soon as a set has returned: its setter's get then waits for the module's thread to apply it. */
static void* exitBesideSetters(void* unused) {
  const struct timespec step = {0, 1000000L};
  struct timespec now;
  unsigned made;
  (void)unused;
  while (atomic_load(&settersGoing) < SETTERS && atomic_load(&failure) == 0) nanosleep(&step, NULL);
  waitForExit();
  made = atomic_load(&setsMade);
  while (atomic_load(&setsMade) == made && atomic_load(&failure) == 0) {
  }
  clock_gettime(CLOCK_MONOTONIC, &now);
  printf("exit at %lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  fflush(stdout);
  exit(atomic_load(&failure));
}

static int runSetters(void) {
  pthread_t thread;
  int i;
  for (i = 0; i < SETTERS; ++i) {
    if (pthread_create(&thread, NULL, setAndGet, NULL) != 0) return 13;
  }
  if (pthread_create(&thread, NULL, exitBesideSetters, NULL) != 0) return 13;
  pthread_join(thread, NULL);
  return 17;
}

typedef void (*Loop)(void);

struct Mix {
  const char* name;
  /* The exit comes within this many microseconds after the program starts. */
  unsigned windowUs;
  Loop loop;
};

static const struct Mix mixes[] = {
    {"connect", 1000000u, connectAgain},
    {"find", 200000u, findAgain},
    {"list", 1000000u, listAgain},
    {"create", 1500000u, createAgain},
};

int main(int argc, char** argv) {
  const char* mix = argc == 5 ? argv[4] : "modules";
  pthread_t thread;
  size_t i;
  if (argc != 4 && argc != 5) return 10;
  host = argv[1];
  port = (uint16_t)atoi(argv[2]);
  srand((unsigned)strtoul(argv[3], NULL, 10));
  if (strcmp(mix, "modules") == 0) {
    exitDelayUs = (unsigned)(rand() % 1500000);
    return runModules();
  }
  if (strcmp(mix, "setters") == 0) {
    exitDelayUs = (unsigned)(rand() % 200000);
    return runSetters();
  }
  if (strcmp(mix, "workers") == 0) {
    exitDelayUs = (unsigned)(rand() % 1500000);
    for (i = 0; i < WORKERS; ++i) {
      if (pthread_create(&thread, NULL, work, NULL) != 0) return 13;
    }
    waitForExit();
    return atomic_load(&failure);
  }
  for (i = 0; i < sizeof mixes / sizeof mixes[0]; ++i) {
    if (strcmp(mix, mixes[i].name) != 0) continue;
    exitDelayUs = (unsigned)(rand() % mixes[i].windowUs);
    if (pthread_create(&thread, NULL, exitLater, NULL) != 0) return 13;
    /* Never returns: its calls go on after the exit has begun, and a return from main then would be a second
     * exit beside the first. */
    mixes[i].loop();
  }
  fprintf(stderr, "no mix named %s\n", mix);
  return 10;
}
