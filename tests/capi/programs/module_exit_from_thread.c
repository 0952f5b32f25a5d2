/* A C program whose second thread calls exit() while a module runs, its connection never destroyed:
 * module_exit_from_thread HOST PORT. Exits 0 when every call succeeded, else with the number of the call
 * that failed. */

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

#include <tolva/qxapi.h>

static void* exitNow(void* unused) {
  (void)unused;
  exit(0);
}

int main(int argc, char** argv) {
  QXConnectionProxy* conn = NULL;
  QXModuleHandle module = 0;
  pthread_t thread;
  if (argc != 3) return 10;
  if (qxAPIInit(&conn) != QX_SUCCESS) return 11;
  if (qxAPIConnectEx(conn, argv[1], (uint16_t)atoi(argv[2]), QX_API_VERSION_6, "qxAPI_Core") != QX_SUCCESS) return 12;
  if (qxAPIModCreate(conn, &module, "dataAcquisitionModule") != QX_SUCCESS) return 13;
  if (qxAPIModSubscribe(conn, module, "/dev1234/demods/0/sample.x") != QX_SUCCESS) return 14;
  if (qxAPIModExecute(conn, module) != QX_SUCCESS) return 15;
  if (pthread_create(&thread, NULL, exitNow, NULL) != 0) return 16;
  pthread_join(thread, NULL);
  return 17;
}
