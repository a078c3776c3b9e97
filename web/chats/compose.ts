// What the composer sends besides text: the limits, the photo test, the
// voice message's name and clock, and the texts of the failures.
import { translate } from '../shell/texts';

export const FILE_LIMIT = 25_600_000;
export const DIRECT_ONLY_ABOVE = 1_000_000;
export const VOICE_LONGEST_MS = 300_000;
export const SLIDE_CANCEL_PX = 110;
export const SCAN_EVERY_MS = 400;

export const PHOTO_TYPES = 'image/jpeg,image/png,image/webp,image/bmp';
const photo_types = new Set(PHOTO_TYPES.split(','));

export function is_photo_file(file: { name: string; type: string }): boolean {
  return photo_types.has(file.type) || /\.(jpe?g|png|webp|bmp)$/i.test(file.name);
}

// Decimal units: 999 B, 2 KB, 25.6 MB.
export function size_text(bytes: number): string {
  if (bytes < 1000) return `${bytes} B`;
  if (bytes < 1_000_000) return `${Math.round(bytes / 1000)} KB`;
  return `${(bytes / 1_000_000).toFixed(1)} MB`;
}

const two = (n: number) => String(n).padStart(2, '0');

// "voice-YYYYMMDD-HHMMSS.m4a" in local time of the recording's start.
export function voice_name(started_at_ms: number): string {
  const d = new Date(started_at_ms);
  const day = `${d.getFullYear()}${two(d.getMonth() + 1)}${two(d.getDate())}`;
  return `voice-${day}-${two(d.getHours())}${two(d.getMinutes())}${two(d.getSeconds())}.m4a`;
}

export function voice_clock(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}

// How far the pointer moved toward the start edge, never below 0.
export function slide_distance(start_x: number, x: number, rtl: boolean): number {
  return Math.max(0, rtl ? x - start_x : start_x - x);
}

function kind_of(failure: unknown): unknown {
  return failure && typeof failure === 'object' ? (failure as { kind?: unknown }).kind : undefined;
}

export function upload_failure_text(failure: unknown, photo: boolean): string {
  switch (kind_of(failure)) {
    case 'TooLarge':
      return translate(photo ? 'err_photo_too_large' : 'err_file_too_large');
    case 'Unreadable':
      return translate('err_photo_unreadable');
    case 'Empty':
      return translate(photo ? 'err_photo_unreadable' : 'err_file_unreadable');
    case 'NotAContact':
      return translate('request_body');
    default:
      return translate(photo ? 'err_photo_unreadable' : 'err_file_unreadable');
  }
}

// location_here fails with a bare word.
export function location_failure_text(failure: unknown): string {
  if (failure === 'Denied') return translate('err_location_denied');
  if (failure === 'Vague') return translate('err_location_vague');
  return translate('err_location_unavailable');
}

export function voice_failure_text(failure: unknown): string {
  const kind = kind_of(failure) ?? failure;
  if (kind === 'InCall') return translate('voice_busy_in_call');
  if (kind === 'TooShort') return translate('voice_hold_hint');
  return translate('voice_failed');
}

// By the error's name; no camera access at all counts as NotSupportedError.
export function camera_failure_text(error: unknown): string {
  const name = error && typeof error === 'object' ? (error as { name?: unknown }).name : undefined;
  if (name === 'NotAllowedError' || name === 'SecurityError') return translate('err_camera_denied');
  if (name === 'NotFoundError' || name === 'OverconstrainedError') return translate('scan_no_camera');
  return translate('scan_unsupported');
}
