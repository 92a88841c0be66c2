#!/usr/bin/env python3
"""Pitch of a recorded tone: raw 32-bit float little-endian samples.

Usage: tone_pitch.py FILE RATE CHANNELS EXPECTED_HZ TOLERANCE_HZ

Prints the measured pitch and level and exits 0 when a steady tone within
the tolerance was heard. Standard library only: the test machines need not
have numpy.
"""
import math
import statistics
import struct
import sys


def decimate(samples, factor):
    # Block averages: a cheap low-pass that also drops the resampler's
    # images far above the tones measured here.
    return [sum(samples[i:i + factor]) / factor
            for i in range(0, len(samples) - factor + 1, factor)]


def crossing_times(signal, rate):
    times = []
    for i in range(1, len(signal)):
        a, b = signal[i - 1], signal[i]
        if a < 0 <= b:
            times.append((i - 1 + (-a) / (b - a)) / rate)
    return times


def goertzel(signal, rate, frequency):
    w = 2 * math.pi * frequency / rate
    c = 2 * math.cos(w)
    s1 = s2 = 0.0
    for v in signal:
        s1, s2 = v + c * s1 - s2, s1
    return math.sqrt(max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2)) / len(signal)


def main(argv):
    path, rate, channels = argv[1], int(argv[2]), int(argv[3])
    expected, tolerance = float(argv[4]), float(argv[5])
    data = open(path, 'rb').read()
    frames = len(data) // (4 * channels)
    values = struct.unpack('<%df' % (frames * channels), data[:frames * channels * 4])
    left = values[0::channels]
    if frames < rate:
        print('recorded only %d frames' % frames)
        return 1

    factor = max(1, rate // 2000)
    low = decimate(left, factor)
    low_rate = rate / factor
    mean = sum(low) / len(low)
    low = [v - mean for v in low]
    rms = math.sqrt(sum(v * v for v in low) / len(low))
    print('level (rms): %.4f' % rms)
    if rms < 0.01:
        print('no tone heard')
        return 1

    times = crossing_times(low, low_rate)
    periods = [b - a for a, b in zip(times, times[1:])]
    if len(periods) < 10:
        print('too few periods: %d' % len(periods))
        return 1
    period = statistics.median(periods)
    pitch = 1.0 / period
    steady = sum(1 for p in periods if abs(p - period) <= 0.03 * period) / len(periods)
    # For the log only: a dropout shifts the phase, which smears the peak
    # far more than it moves the median period.
    best = max((goertzel(low, low_rate, pitch + d / 20.0), pitch + d / 20.0)
               for d in range(-40, 41))[1]
    print('pitch (median period): %.2f Hz' % pitch)
    print('pitch (spectrum peak): %.2f Hz' % best)
    print('steady periods: %.0f %%' % (100 * steady))
    ok = abs(pitch - expected) <= tolerance and steady >= 0.6
    print('expected %.2f +- %.2f Hz: %s' % (expected, tolerance, 'ok' if ok else 'MISMATCH'))
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv))
