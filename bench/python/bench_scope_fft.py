"""The scope FFT record and the zoom FFT spectrum of bench_modules_scope, each beside numpy.fft on the
same sizes in the same run.

Scope: 4 channels of 2^20 int16 samples, scaled to float32, Hann window, numpy.fft.rfft of the leading
2^20 points, one-sided amplitude 2|X|/(gain·N), beside RealFftScopeProcessor::process of the same
record (which also averages over shots with weight 10). Zoom: numpy.fft.fft of 2^20 complex samples
with a Hann window and the magnitude of every bin, beside BinaryFFT::doFFT and assign at bit 20.
Goal: the library at 1x numpy's rate or better. The best of five runs counts on both sides.
"""

import time

import numpy as np

from gbench_runs import fastest_runs

N = 1 << 20
RUNS = 5


def best(call):
    call()
    times = []
    for _ in range(RUNS):
        started = time.perf_counter()
        call()
        times.append(time.perf_counter() - started)
    return min(times)


def numpy_scope():
    samples = (16000 * np.sin(0.001 * np.arange(4 * N))).astype(np.int16).reshape(4, N)
    window = np.hanning(N).astype(np.float32)
    gain = window.mean()

    def run():
        x = samples.astype(np.float32) * np.float32(1 / 32768) * window
        spectrum = np.abs(np.fft.rfft(x, axis=1)[:, : N // 2]).astype(np.float32) * np.float32(2 / (gain * N))
        return spectrum

    return best(run)


def numpy_zoom():
    t = np.arange(N) * 100.0
    z = np.cos(0.01 * t) + 1j * np.sin(0.01 * t)
    window = np.hanning(N)

    def run():
        return np.abs(np.fft.fft(z * window)) / (window.mean() * N)

    return best(run)


def library():
    runs = fastest_runs("bench_modules_scope")
    return runs["BM_ScopeFftRecord"], runs["BM_ZoomFftSpectrum"]


def main():
    scope_numpy = numpy_scope()
    zoom_numpy = numpy_zoom()
    scope_lib, zoom_lib = library()
    print(f"scope FFT record, 4 x 2^20: library {scope_lib * 1e3:.1f} ms, numpy {scope_numpy * 1e3:.1f} ms, "
          f"library at {scope_numpy / scope_lib:.2f}x numpy's rate (goal >= 1x)")
    print(f"zoom FFT spectrum, 2^20: library {zoom_lib * 1e3:.1f} ms, numpy {zoom_numpy * 1e3:.1f} ms, "
          f"library at {zoom_numpy / zoom_lib:.2f}x numpy's rate (goal >= 1x)")


if __name__ == "__main__":
    main()
