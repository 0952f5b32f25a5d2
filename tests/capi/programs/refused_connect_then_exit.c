/* A C program that first connects to a port where nothing listens, then works on a good connection
 * (a get, values that come back through polls) and returns from main after destroying its handle:
 * refused_connect_then_exit HOST PORT CLOSED_PORT. Exits 0 when every call went as it should, else
 * with the number of the call that did not. */

#include <stdint.h>
#include <stdlib.h>

#include <tolva/qxapi.h>

/* Polls until the value asked for comes back, a few hundred polls at most. */
static int pollForValue(QXConnectionProxy* conn, QXEvent* event) {
  int polls = 0;
  if (qxAPIGetValueAsPollData(conn, "/dev1234/oscs/0/freq") != QX_SUCCESS) return 0;
  for (polls = 0; polls < 600; ++polls) {
    if (qxAPIPollDataEx(conn, event, 100) != QX_SUCCESS) return 0;
    if (event->valueType != QXVT_NONE) return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  QXConnectionProxy* conn = NULL;
  QXEvent* event = NULL;
  QXDoubleData value = 0;
  int round = 0;
  if (argc != 4) return 10;
  if (qxAPIInit(&conn) != QX_SUCCESS) return 11;
  if (qxAPIConnect(conn, argv[1], (uint16_t)atoi(argv[3])) == QX_SUCCESS) return 12;
  if (qxAPIConnectEx(conn, argv[1], (uint16_t)atoi(argv[2]), QX_API_VERSION_6, "qxAPI_Core") != QX_SUCCESS) return 13;
  if (qxAPIGetValueD(conn, "/dev1234/demods/0/rate", &value) != QX_SUCCESS) return 14;
  event = qxAPIAllocateEventEx();
  if (event == NULL) return 15;
  /* Short polls that find nothing, then the value asked for: on the orchestrator's front each poll of a
   * binary message kernel waits in a fiber. */
  for (round = 0; round < 3; ++round) {
    if (qxAPIPollDataEx(conn, event, 1) != QX_SUCCESS) return 16;
    if (!pollForValue(conn, event)) return 17;
  }
  qxAPIDeallocateEventEx(event);
  if (qxAPIDisconnect(conn) != QX_SUCCESS) return 18;
  if (qxAPIDestroy(conn) != QX_SUCCESS) return 19;
  return 0;
}
