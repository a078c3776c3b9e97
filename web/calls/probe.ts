// The probe screen's measurements.

export type VideoProbe = { width: number; height: number; fps: number; seconds: number };
export type LatencyStats = { count: number; p50Ms: number | null; p95Ms: number | null; maxMs: number | null };

function milliseconds(us: number | undefined): number | null {
  if (us === undefined) return null;
  return Math.floor(us / 100 + 0.5) / 10;
}

export function latencyStats(latencies: readonly number[]): LatencyStats {
  const sorted = [...latencies].sort((a, b) => a - b);
  const n = sorted.length;
  const at = (q: number) => (n === 0 ? undefined : sorted[Math.min(n - 1, Math.floor(q * n))]);
  return { count: n, p50Ms: milliseconds(at(0.5)), p95Ms: milliseconds(at(0.95)), maxMs: milliseconds(at(1)) };
}

// Counts the gaps in arriving sequence numbers.
export class Arrivals {
  previous = -1;
  missing = 0;
  received = 0;

  arrive(sequence: number): void {
    if (this.previous >= 0) this.missing += Math.max(0, sequence - this.previous - 1);
    this.previous = sequence;
    this.received += 1;
  }
}

const oneDecimal = (x: number) => Math.round(x * 10) / 10;

export function buildReport(
  probe: VideoProbe,
  renderer: string,
  userAgent: string,
  arrivals: Arrivals,
  drawn: number,
  elapsedSeconds: number,
  arrival: readonly number[],
  onScreen: readonly number[],
) {
  const bytes = arrivals.received * probe.width * probe.height * 1.5;
  return {
    probe,
    renderer,
    userAgent,
    sent: probe.fps * probe.seconds,
    received: arrivals.received,
    missing: arrivals.missing,
    drawn,
    drawnPerSecond: oneDecimal(drawn / probe.seconds),
    megabytesPerSecond: elapsedSeconds > 0 ? oneDecimal(bytes / 1e6 / elapsedSeconds) : 0,
    arrivalLatency: latencyStats(arrival),
    onScreenLatency: latencyStats(onScreen),
  };
}
