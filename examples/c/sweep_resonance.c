/* A frequency sweep of the simulated resonance through the C library's
 * sweeper module, with the sweeper's wave records decoded by hand.
 *
 *   qxsim --response dev1234 ...
 *   sweep_resonance HOST PORT
 *
 * Sweeps oscillator 0 of dev1234 from 90 to 110 kHz in 11 points, reads the
 * recording of demodulator 0 and compares every point with the resonance that
 * qxsim simulates, H(f) = A / (1 + iQ(f/f0 - f0/f)) with f0 100 kHz, Q 10 and
 * A 0.01 V. Prints the point nearest f0 and exits 0 when every point lies
 * within 1e-6 V of the model.
 *
 * The result of a sweep is one chunk per loop, each holding one wave record
 * (value type QXVT_SWEEPER_WAVE) at event->value.sweeperWave: a
 * QXSweeperWave of <tolva/qx_records.h>, whose points for a demodulator are
 * QXSweeperDemodSample records (sample format QX_SWEEPER_SAMPLE_DEMOD).
 */
#define _POSIX_C_SOURCE 200809L

#include <complex.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <tolva/qxapi.h>

static const double F0 = 100e3, Q = 10.0, AMPLITUDE = 0.01;

static int fail(QXConnectionProxy* conn, const char* what, QXResult_enum code) {
  char text[1024] = "";
  if (conn != NULL) qxAPIGetLastError(conn, text, sizeof text);
  fprintf(stderr, "%s failed (0x%04x): %s\n", what, (unsigned)code, text);
  return 1;
}

static double complex model(double f) { return AMPLITUDE / (1.0 + I * Q * (f / F0 - F0 / f)); }

int main(int argc, char** argv) {
  static const char* const demod = "/dev1234/demods/0/sample";
  QXConnectionProxy* conn = NULL;
  QXModuleHandle sweeper = 0;
  QXModuleEvent* event = NULL;
  QXIntegerData finished = 0;
  char path[256];
  uint32_t valueType = 0;
  uint64_t chunks = 0, points = 0, i;
  double worst = 0.0, nearest = 0.0;
  time_t deadline;
  const struct timespec pause = {0, 50000000}; /* 50 ms between two looks */
  QXResult_enum code;
  int status = 1;

  if (argc < 3) {
    fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
    return 2;
  }
  code = qxAPIInit(&conn);
  if (code != QX_SUCCESS) return fail(NULL, "qxAPIInit", code);
  code = qxAPIConnectEx(conn, argv[1], (uint16_t)atoi(argv[2]), QX_API_VERSION_6, NULL);
  if (code != QX_SUCCESS) {
    status = fail(conn, "qxAPIConnectEx", code);
    goto done;
  }
  /* The C name of the sweeper module is "sweep" (and "trigger" the recorder's). */
  code = qxAPIModCreate(conn, &sweeper, "sweep");
  if (code != QX_SUCCESS) {
    status = fail(conn, "qxAPIModCreate", code);
    goto done;
  }
  if ((code = qxAPIModSetString(conn, sweeper, "device", "dev1234")) != QX_SUCCESS ||
      (code = qxAPIModSetString(conn, sweeper, "gridnode", "oscs/0/freq")) != QX_SUCCESS ||
      (code = qxAPIModSetDoubleData(conn, sweeper, "start", 90e3)) != QX_SUCCESS ||
      (code = qxAPIModSetDoubleData(conn, sweeper, "stop", 110e3)) != QX_SUCCESS ||
      (code = qxAPIModSetIntegerData(conn, sweeper, "samplecount", 11)) != QX_SUCCESS ||
      (code = qxAPIModSetIntegerData(conn, sweeper, "averaging/sample", 20)) != QX_SUCCESS ||
      (code = qxAPIModSetDoubleData(conn, sweeper, "averaging/time", 0.0)) != QX_SUCCESS ||
      (code = qxAPIModSetDoubleData(conn, sweeper, "averaging/tc", 0.0)) != QX_SUCCESS ||
      (code = qxAPIModSetDoubleData(conn, sweeper, "settling/inaccuracy", 1e-6)) != QX_SUCCESS ||
      (code = qxAPIModSubscribe(conn, sweeper, demod)) != QX_SUCCESS ||
      (code = qxAPIModExecute(conn, sweeper)) != QX_SUCCESS) {
    status = fail(conn, "setting up the sweep", code);
    goto done;
  }
  deadline = time(NULL) + 120;
  while (!finished) {
    code = qxAPIModFinished(conn, sweeper, &finished);
    if (code != QX_SUCCESS) {
      status = fail(conn, "qxAPIModFinished", code);
      goto done;
    }
    if (time(NULL) > deadline) {
      fprintf(stderr, "the sweep did not finish within 120 s\n");
      goto done;
    }
    if (!finished) nanosleep(&pause, NULL);
  }

  /* Read: a snapshot of the module's nodes (its parameters among them), then node by node in path order,
   * chunk by chunk: the demodulator's node holds one chunk per loop. */
  code = qxAPIModRead(conn, sweeper, "");
  while (code == QX_SUCCESS) {
    code = qxAPIModNextNode(conn, sweeper, path, sizeof path, &valueType, &chunks);
    if (code == QX_SUCCESS && strcmp(path, demod) == 0) break;
  }
  if (code != QX_SUCCESS) {
    status = fail(conn, "reading the sweep", code);
    goto done;
  }
  if (valueType != QXVT_SWEEPER_WAVE || chunks != 1) {
    fprintf(stderr, "%s: value type %u and %llu chunks, expected %u and 1\n", path, (unsigned)valueType,
            (unsigned long long)chunks, (unsigned)QXVT_SWEEPER_WAVE);
    goto done;
  }
  code = qxAPIModGetChunk(conn, sweeper, 0, &event);
  if (code != QX_SUCCESS) {
    status = fail(conn, "qxAPIModGetChunk", code);
    goto done;
  }
  {
    const QXSweeperWave* wave = event->value.sweeperWave;
    const QXSweeperDemodSample* point = wave->data.demodSample;
    points = wave->sampleCount;
    if (wave->sampleFormat != QX_SWEEPER_SAMPLE_DEMOD || points != 11) {
      fprintf(stderr, "sample format %u with %llu points, expected %u with 11\n", (unsigned)wave->sampleFormat,
              (unsigned long long)points, (unsigned)QX_SWEEPER_SAMPLE_DEMOD);
      goto done;
    }
    for (i = 0; i < points; ++i) {
      double complex z = point[i].x + I * point[i].y;
      double error = cabs(z - model(point[i].grid));
      if (error > worst) worst = error;
      if (fabs(point[i].grid - F0) < fabs(nearest - F0)) nearest = point[i].grid;
    }
    for (i = 0; i < points; ++i) {
      if (point[i].grid == nearest) {
        printf("%llu points from %s; at %.1f Hz: x = %.7f V, y = %.7f V; largest difference from the model %.2g V\n",
               (unsigned long long)points, path, nearest, point[i].x, point[i].y, worst);
      }
    }
  }
  status = worst <= 1e-6 ? 0 : 1;

done:
  if (event != NULL) qxAPIModEventDeallocate(conn, sweeper, event);
  if (sweeper != 0) qxAPIModClear(conn, sweeper);
  qxAPIDisconnect(conn);
  qxAPIDestroy(conn);
  return status;
}
