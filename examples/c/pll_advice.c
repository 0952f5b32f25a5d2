/* PLL advice from C: the PLL advisor ("pllAdvisor", a module that only C
 * creates) models a phase-locked loop, proposes its gains for a target
 * bandwidth and publishes the closed loop's frequency response.
 *
 *   qxsim ...                   (the advisor touches no instrument node)
 *   pll_advice HOST PORT
 *
 * Asks for gains for a 10 kHz target bandwidth ("targetbw", "calculate" 1),
 * waits until the module sets "calculate" back to 0, and reads the advised
 * P and I, the bandwidth it reached ("pllbw", Hz) and the phase margin
 * ("pm", degrees). The response is the module's parameter "bode": one chunk
 * of value type QXVT_ADVISOR_WAVE, a QXAdvisorWave of <tolva/qx_records.h>
 * whose points are (frequency in Hz, x + iy the complex response). Exits 0
 * when the response is 3 dB down (|H| = 10^(-3/20)) at the reported
 * bandwidth, within 2e-3.
 */
#define _POSIX_C_SOURCE 200809L

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <tolva/qxapi.h>

static int fail(QXConnectionProxy* conn, const char* what, QXResult_enum code) {
  char text[1024] = "";
  if (conn != NULL) qxAPIGetLastError(conn, text, sizeof text);
  fprintf(stderr, "%s failed (0x%04x): %s\n", what, (unsigned)code, text);
  return 1;
}

/* |H| at `f` on the wave's logarithmic grid, interpolated in log f. */
static double magnitudeAt(const QXAdvisorWave* wave, double f) {
  uint64_t i;
  for (i = 1; i < wave->sampleCount; ++i) {
    const QXAdvisorSample* a = &wave->data[i - 1];
    const QXAdvisorSample* b = &wave->data[i];
    if (a->grid <= f && f <= b->grid) {
      double t = (log(f) - log(a->grid)) / (log(b->grid) - log(a->grid));
      return (1.0 - t) * hypot(a->x, a->y) + t * hypot(b->x, b->y);
    }
  }
  return NAN;
}

int main(int argc, char** argv) {
  QXConnectionProxy* conn = NULL;
  QXModuleHandle advisor = 0;
  QXModuleEvent* event = NULL;
  QXIntegerData calculate = 1;
  QXDoubleData p = 0.0, i = 0.0, bandwidth = 0.0, margin = 0.0;
  char path[256];
  uint32_t valueType = 0;
  uint64_t chunks = 0;
  time_t deadline;
  const struct timespec pause = {0, 20000000}; /* 20 ms between two looks */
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
  code = qxAPIModCreate(conn, &advisor, "pllAdvisor");
  if (code != QX_SUCCESS) {
    status = fail(conn, "qxAPIModCreate", code);
    goto done;
  }
  if ((code = qxAPIModSetDoubleData(conn, advisor, "targetbw", 10e3)) != QX_SUCCESS ||
      (code = qxAPIModSetIntegerData(conn, advisor, "calculate", 1)) != QX_SUCCESS ||
      (code = qxAPIModExecute(conn, advisor)) != QX_SUCCESS) {
    status = fail(conn, "setting up the advice", code);
    goto done;
  }
  /* The advice is done when the module sets "calculate" back to 0. */
  deadline = time(NULL) + 60;
  while (calculate != 0) {
    code = qxAPIModGetInteger(conn, advisor, "calculate", &calculate);
    if (code != QX_SUCCESS) {
      status = fail(conn, "reading calculate", code);
      goto done;
    }
    if (time(NULL) > deadline) {
      fprintf(stderr, "no advice within 60 s\n");
      goto done;
    }
    if (calculate != 0) nanosleep(&pause, NULL);
  }
  if ((code = qxAPIModGetDouble(conn, advisor, "p", &p)) != QX_SUCCESS ||
      (code = qxAPIModGetDouble(conn, advisor, "i", &i)) != QX_SUCCESS ||
      (code = qxAPIModGetDouble(conn, advisor, "pllbw", &bandwidth)) != QX_SUCCESS ||
      (code = qxAPIModGetDouble(conn, advisor, "pm", &margin)) != QX_SUCCESS) {
    status = fail(conn, "reading the advice", code);
    goto done;
  }

  /* The response: the node whose path ends in "/bode" among the module's nodes. */
  code = qxAPIModRead(conn, advisor, "bode");
  while (code == QX_SUCCESS) {
    size_t length;
    code = qxAPIModNextNode(conn, advisor, path, sizeof path, &valueType, &chunks);
    length = strlen(path);
    if (code == QX_SUCCESS && length >= 5 && strcmp(path + length - 5, "/bode") == 0) break;
  }
  if (code != QX_SUCCESS) {
    status = fail(conn, "reading bode", code);
    goto done;
  }
  if (valueType != QXVT_ADVISOR_WAVE || chunks < 1) {
    fprintf(stderr, "%s: value type %u and %llu chunks, expected %u and at least 1\n", path, (unsigned)valueType,
            (unsigned long long)chunks, (unsigned)QXVT_ADVISOR_WAVE);
    goto done;
  }
  code = qxAPIModGetChunk(conn, advisor, chunks - 1, &event);
  if (code != QX_SUCCESS) {
    status = fail(conn, "qxAPIModGetChunk", code);
    goto done;
  }
  {
    const QXAdvisorWave* wave = event->value.advisorWave;
    double atBandwidth = magnitudeAt(wave, bandwidth);
    if (wave->sampleFormat != QX_ADVISOR_FREQUENCY_RESPONSE || wave->sampleCount < 2) {
      fprintf(stderr, "sample format %u with %llu points, expected a frequency response\n",
              (unsigned)wave->sampleFormat, (unsigned long long)wave->sampleCount);
      goto done;
    }
    printf(
        "P = %.6g, I = %.6g; PLL bandwidth %.1f Hz, phase margin %.1f deg; %llu points from %.1f to %.0f Hz, "
        "|H| = %.4f at the bandwidth\n",
        p, i, bandwidth, margin, (unsigned long long)wave->sampleCount, wave->data[0].grid,
        wave->data[wave->sampleCount - 1].grid, atBandwidth);
    status = bandwidth > 0.0 && fabs(atBandwidth - pow(10.0, -3.0 / 20.0)) <= 2e-3 ? 0 : 1;
  }

done:
  if (event != NULL) qxAPIModEventDeallocate(conn, advisor, event);
  if (advisor != 0) qxAPIModClear(conn, advisor);
  qxAPIDisconnect(conn);
  qxAPIDestroy(conn);
  return status;
}
