/* Streams the samples of one demodulator and counts them.
 *
 *   poll_demodulator HOST PORT [DEVICE]
 *
 * Connects to the data server at HOST:PORT (API level 6), enables and
 * subscribes the first demodulator of DEVICE (default dev1234), polls 100
 * events into one reused record and prints how many samples arrived. Exits 0
 * when at least one did. The samples come one by one (QXVT_DEMOD_SAMPLE), or,
 * from instruments whose demodulators send records (the RHV and WRN
 * families), as frames of demodulator vectors (QXVT_RHV_DEMODULATOR_VECTOR_DATA):
 * an extra header in the first frame, then one pair of 64-bit integers (x, y)
 * a sample. */
#include <stdio.h>
#include <stdlib.h>

#include <tolva/qxapi.h>

/* The samples a frame of a demodulator vector carries: its bytes, without the
 * extra header that leads the first frame, 16 a sample. */
static unsigned long vectorSamples(const QXVectorData* frame) {
  unsigned long bytes = (unsigned long)frame->blockElements * 8u;
  unsigned long header = (frame->extraHeaderInfo & 0xFFFFu) * 4u;
  if (frame->blockNumber == 0) bytes = bytes > header ? bytes - header : 0;
  return bytes / 16u;
}

static int fail(QXConnectionProxy* conn, const char* what, QXResult_enum code) {
  char text[1024] = "";
  if (conn != NULL) qxAPIGetLastError(conn, text, sizeof text);
  fprintf(stderr, "%s failed (0x%04x): %s\n", what, (unsigned)code, text);
  return 1;
}

int main(int argc, char** argv) {
  QXConnectionProxy* conn = NULL;
  QXEvent* event = NULL;
  const char* device = argc > 3 ? argv[3] : "dev1234";
  char enable[128];
  char sample[128];
  unsigned long samples = 0;
  QXResult_enum code;
  int status = 1;
  int i;

  if (argc < 3) {
    fprintf(stderr, "usage: %s HOST PORT [DEVICE]\n", argv[0]);
    return 2;
  }
  snprintf(enable, sizeof enable, "/%s/demods/0/enable", device);
  snprintf(sample, sizeof sample, "/%s/demods/0/sample", device);

  code = qxAPIInit(&conn);
  if (code != QX_SUCCESS) return fail(NULL, "qxAPIInit", code);
  code = qxAPIConnectEx(conn, argv[1], (uint16_t)atoi(argv[2]), QX_API_VERSION_6, NULL);
  if (code != QX_SUCCESS) {
    status = fail(conn, "qxAPIConnectEx", code);
    goto done;
  }
  code = qxAPISetValueI(conn, enable, 1);
  if (code != QX_SUCCESS) {
    status = fail(conn, "qxAPISetValueI", code);
    goto done;
  }
  code = qxAPISubscribe(conn, sample);
  if (code != QX_SUCCESS) {
    status = fail(conn, "qxAPISubscribe", code);
    goto done;
  }
  event = qxAPIAllocateEventEx();
  if (event == NULL) {
    status = fail(conn, "qxAPIAllocateEventEx", QX_ERROR_MALLOC);
    goto done;
  }
  for (i = 0; i < 100; ++i) {
    code = qxAPIPollDataEx(conn, event, 100);
    if (code != QX_SUCCESS) {
      status = fail(conn, "qxAPIPollDataEx", code);
      goto done;
    }
    if (event->valueType == QXVT_DEMOD_SAMPLE) samples += event->count;
    if (event->valueType == QXVT_RHV_DEMODULATOR_VECTOR_DATA && event->count > 0) {
      samples += vectorSamples(event->value.vectorData);
    }
  }
  printf("%lu samples from %s\n", samples, sample);
  status = samples > 0 ? 0 : 1;
  qxAPIUnSubscribe(conn, sample);

done:
  qxAPIDeallocateEventEx(event);
  qxAPIDisconnect(conn);
  qxAPIDestroy(conn);
  return status;
}
