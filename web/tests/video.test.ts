import { describe, expect, it } from 'vitest';

import { Arrivals, buildReport, latencyStats } from '../calls/probe';
import { decodeFrame, outputSize, toRgb } from '../calls/video';
import { Channel } from '../shell/bridge';

function packed(width: number, height: number, extra: Partial<{ seq: number; us: bigint; turns: number; mirror: number }> = {}) {
  const planes = width * height * 1.5;
  const bytes = new Uint8Array(20 + planes);
  const view = new DataView(bytes.buffer);
  view.setUint16(0, width, true);
  view.setUint16(2, height, true);
  view.setUint32(4, extra.seq ?? 7, true);
  view.setBigUint64(8, extra.us ?? 1n, true);
  bytes[16] = extra.turns ?? 0;
  bytes[17] = extra.mirror ?? 0;
  for (let i = 0; i < planes; i++) bytes[20 + i] = i % 251;
  return bytes;
}

describe('decodeFrame', () => {
  it('reads the header and views the planes', () => {
    const frame = decodeFrame(packed(4, 2, { seq: 9, us: 1700000000123456n, turns: 5, mirror: 1 }));
    expect(frame).toMatchObject({ width: 4, height: 2, sequence: 9, capturedUs: 1700000000123456, rotation: 1, mirrored: true });
    expect(Array.from(frame.y)).toEqual([0, 1, 2, 3, 4, 5, 6, 7]);
    expect(Array.from(frame.u)).toEqual([8, 9]);
    expect(Array.from(frame.v)).toEqual([10, 11]);
    expect(outputSize(frame)).toEqual([2, 4]);
  });

  it.each([
    [new Uint8Array(19), 'video frame too short for its header'],
    [packed(640, 480).subarray(0, 20 + 640 * 480), 'video frame too short for 640x480'],
    [packed(2, 2).subarray(0, 25), 'video frame too short for 2x2'],
  ])('refuses a short message (%#)', (bytes, text) => {
    expect(() => decodeFrame(bytes)).toThrow(text);
  });

  it('ignores bytes after the planes and a mirror byte other than 1', () => {
    const bytes = new Uint8Array(40);
    bytes.set(packed(2, 2, { mirror: 2 }));
    expect(decodeFrame(bytes).mirrored).toBe(false);
  });

  it('converts BT.601 limited range', () => {
    expect(toRgb(16, 128, 128)).toEqual([0, 0, 0]);
    expect(toRgb(235, 128, 128)).toEqual([255, 255, 255]);
  });
});

describe('latencyStats', () => {
  it('picks percentiles by index and rounds to one decimal', () => {
    const ten = [10, 1, 9, 2, 8, 3, 7, 4, 6, 5].map((x) => x * 1000);
    expect(latencyStats(ten)).toEqual({ count: 10, p50Ms: 6, p95Ms: 10, maxMs: 10 });
    expect(latencyStats([16649]).p50Ms).toBe(16.6);
    expect(latencyStats([16650]).p50Ms).toBe(16.7);
    expect(latencyStats([])).toEqual({ count: 0, p50Ms: null, p95Ms: null, maxMs: null });
  });

  it('counts missing frames from sequence gaps', () => {
    const arrivals = new Arrivals();
    for (const s of [0, 1, 2, 5, 4]) arrivals.arrive(s);
    expect(arrivals.missing).toBe(2);
    expect(arrivals.received).toBe(5);
    const report = buildReport({ width: 2, height: 2, fps: 30, seconds: 10 }, 'cpu', 'ua', arrivals, 33, 2, [], []);
    expect(report.sent).toBe(300);
    expect(report.drawnPerSecond).toBe(3.3);
  });
});

describe('Channel', () => {
  it('hands messages over in index order and closes at the end mark', () => {
    const got: number[] = [];
    const channel = new Channel<number>((m) => got.push(m));
    channel.receive(1, 11);
    channel.receive(0, 10);
    channel.receive(3, 13);
    expect(got).toEqual([10, 11]);
    channel.finish(4);
    expect(channel.closed).toBe(false);
    channel.receive(2, 12);
    expect(got).toEqual([10, 11, 12, 13]);
    expect(channel.closed).toBe(true);
    expect(JSON.stringify({ onFrame: channel })).toBe(`{"onFrame":{"__ostrelidChannel":${channel.id}}}`);
  });
});
