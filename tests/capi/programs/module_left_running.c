/* A C program that returns from main while a module runs, without destroying its connection:
 * module_left_running HOST PORT. Exits 0 when every call succeeded, else with the number of the
 * call that failed. */

#include <stdint.h>
#include <stdlib.h>

#include <tolva/qxapi.h>

int main(int argc, char** argv) {
  QXConnectionProxy* conn = NULL;
  QXModuleHandle module = 0;
  if (argc != 3) return 10;
  if (qxAPIInit(&conn) != QX_SUCCESS) return 11;
  if (qxAPIConnectEx(conn, argv[1], (uint16_t)atoi(argv[2]), QX_API_VERSION_6, "qxAPI_Core") != QX_SUCCESS) return 12;
  if (qxAPIModCreate(conn, &module, "dataAcquisitionModule") != QX_SUCCESS) return 13;
  if (qxAPIModSubscribe(conn, module, "/dev1234/demods/0/sample.x") != QX_SUCCESS) return 14;
  if (qxAPIModExecute(conn, module) != QX_SUCCESS) return 15;
  return 0;
}
