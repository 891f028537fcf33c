#!/usr/bin/python3
"""A NumPy transcription of the voice front end: the resampler to 16 kHz, the log mel
filterbank before the per-bin mean is taken off, and the FFT, each from its written rules,
vectorised and sharing no code with the engine.

  voice_features.py resample RATE IN OUT   float32 samples at RATE Hz -> float32 at 16 kHz
  voice_features.py fbank IN OUT           float32 samples -> float32 frames x 80, raw
  voice_features.py fft IN OUT             float64 re[N] then im[N] -> numpy.fft.fft, same layout
  voice_features.py time IN SECONDS        the fbank of IN repeated; prints seconds per pass
"""
import sys
import time

import numpy as np
from scipy.special import i0


def resample(x, rate):
    x = x.astype(np.float64)
    n = len(x)
    g = rate / 16000.0
    h_ = max(g, 1.0)
    fc = 0.485 / h_
    half = int(np.floor(16.0 * h_ + 0.5))
    m = int(np.ceil(n / g))
    if g > 1.0:
        t = np.arange(-half, half + 1, dtype=np.float64)
        ideal = np.where(t == 0, 2.0 * fc, np.sin(2.0 * np.pi * fc * t) / (np.pi * np.where(t == 0, 1.0, t)))
        window = i0(9.0 * np.sqrt(np.maximum(1.0 - (t / half) ** 2, 0.0))) / i0(9.0)
        h = ideal * window
        y = np.correlate(np.concatenate([np.zeros(half), x, np.zeros(half)]), h, mode="valid")
    else:
        y = x
    p = np.arange(m, dtype=np.float64) * g
    j = np.floor(p).astype(np.int64)
    f = p - j
    j = np.clip(j, 0, n - 1)
    nxt = np.minimum(j + 1, n - 1)
    out = np.where(f < 1e-9, y[j], y[j] * (1.0 - f) + f * y[nxt])
    return out.astype(np.float32)


def mel(f):
    return 1127.0 * np.log(1.0 + f / 700.0)


def mel_bank():
    low = mel(20.0)
    step = (mel(8000.0) - low) / 81.0
    v = mel(np.arange(256) * 16000.0 / 512.0)
    m = np.arange(80)[:, None]
    left, centre, right = low + step * m, low + step * (m + 1), low + step * (m + 2)
    up = (v - left) / (centre - left)
    down = (right - v) / (right - centre)
    w = np.where(v <= centre, up, down)
    return np.where((left < v) & (v < right), w, 0.0)


def fbank_raw(x):
    n = len(x)
    frames = (n - 400) // 160 + 1
    idx = np.arange(frames)[:, None] * 160 + np.arange(400)[None, :]
    s = x.astype(np.float64)[idx] * 32768.0
    s = s - s.mean(axis=1, keepdims=True)
    s = np.concatenate([s[:, :1] - 0.97 * s[:, :1], s[:, 1:] - 0.97 * s[:, :-1]], axis=1)
    window = (0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(400) / 399.0)) ** 0.85
    s = s * window
    padded = np.zeros((frames, 512))
    padded[:, :400] = s
    spec = np.fft.fft(padded, axis=1)[:, :256]
    power = spec.real ** 2 + spec.imag ** 2
    energy = power @ mel_bank().T
    return np.log(np.maximum(energy, 2.0 ** -23)).astype(np.float32)


def main():
    mode = sys.argv[1]
    if mode == "resample":
        x = np.fromfile(sys.argv[3], dtype=np.float32)
        resample(x, float(sys.argv[2])).tofile(sys.argv[4])
    elif mode == "fbank":
        fbank_raw(np.fromfile(sys.argv[2], dtype=np.float32)).tofile(sys.argv[3])
    elif mode == "fft":
        v = np.fromfile(sys.argv[2], dtype=np.float64)
        n = len(v) // 2
        out = np.fft.fft(v[:n] + 1j * v[n:])
        np.concatenate([out.real, out.imag]).tofile(sys.argv[3])
    elif mode == "time":
        x = np.fromfile(sys.argv[2], dtype=np.float32)
        t0 = time.perf_counter()
        fbank_raw(x)
        print(time.perf_counter() - t0)
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
