// The active call's travel and quality lines, and the video control's
// arithmetic: pure functions of the call view, the quality and the video
// state, so that their tables can be tested apart from the screen.
import { translate } from '../shell/texts';

export type Quality = { choice: string; label: string };

export type FocusState = { min: number; max: number; step: number; value: number | null };

export type VideoState = {
  button: string;
  camera: boolean;
  share: string;
  peerShare: string;
  peerSending: boolean;
  active: boolean;
  askPerson: boolean;
  waiting: boolean;
  cameras: number;
  zoom: number;
  zoomLabel: string;
  focus: FocusState | null;
};

// The route line of route diagnostics mode.
export function route_line(route: string): string {
  return `${translate('call_route_title')} · ${route === '' ? '?' : route}`;
}

export function carrier(route: string): { label: string; dot: 'unknown' | 'server' | 'direct' } {
  if (route === '') return { label: translate('call_carrier_unknown'), dot: 'unknown' };
  if (route.includes('relay')) return { label: translate('call_carrier_server'), dot: 'server' };
  return { label: translate('call_carrier_direct'), dot: 'direct' };
}

const quality_keys: Readonly<Record<string, string>> = {
  hd: 'call_quality_hd',
  standard: 'call_quality_standard',
  saving_data: 'call_quality_saving_data',
  server_call: 'call_quality_server_call',
};

// No quality known counts as "standard".
export function quality_state_line(quality: Quality | null): string {
  const label = quality && Object.hasOwn(quality_keys, quality.label) ? quality.label : 'standard';
  return `${translate(quality_keys[label])} · ${translate('call_quality_encrypted')}`;
}

export function hd_selected(quality: Quality | null): boolean {
  return quality?.choice !== 'data_saver';
}

export function hd_live(quality: Quality | null): boolean {
  return hd_selected(quality) && quality?.label === 'hd';
}

export function camera_available(video: VideoState | null): boolean {
  return video?.button === 'ready' || video?.button === 'on';
}

export function video_tooltip(video: VideoState): string {
  switch (video.button) {
    case 'server_call':
      return translate('call_video_server_call');
    case 'checking':
      return translate('call_video_checking');
    case 'peer_cannot':
      return translate('call_video_peer_cannot');
  }
  return translate(video.camera ? 'call_video_turn_off' : 'call_video_turn_on');
}

// focus_point: x counted from the right edge, y from the top; a box of no
// size focuses the middle.
export function focus_point(px: number, py: number, w: number, h: number): { x: number; y: number } {
  if (!(w > 0) || !(h > 0)) return { x: 0.5, y: 0.5 };
  const clamp = (n: number) => Math.min(1, Math.max(0, n));
  return { x: clamp(1 - px / w), y: clamp(py / h) };
}

// wheel_notches: one notch per 100 of delta, away from the user zooming in.
export function wheel_notches(deltaY: number): number {
  return deltaY === 0 ? 0 : -deltaY / 100;
}
