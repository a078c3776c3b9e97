// The settings screen's switch rows and the app-lock row's state.

export type SwitchRow = { section: 'sounds' | 'notifications' | 'privacy' | 'computer'; key: string; title: string; body: string };

export const switchRows: readonly SwitchRow[] = [
  { section: 'notifications', key: 'messagePreview', title: 'settings_message_preview', body: 'settings_message_preview_body' },
  { section: 'notifications', key: 'unreadBadge', title: 'settings_unread_badge', body: 'settings_unread_badge_body' },
  { section: 'privacy', key: 'visibleOnWifi', title: 'settings_visibility', body: 'settings_visibility_body' },
  { section: 'privacy', key: 'showCarrier', title: 'settings_carrier', body: 'settings_carrier_body' },
  { section: 'privacy', key: 'readReceipts', title: 'settings_read_receipts', body: 'settings_read_receipts_body' },
  { section: 'privacy', key: 'silenceUnknown', title: 'settings_silence_unknown', body: 'settings_silence_unknown_body' },
  { section: 'privacy', key: 'screenSecurity', title: 'settings_screen_security', body: 'desktop_screen_security_body' },
  { section: 'privacy', key: 'appLock', title: 'settings_app_lock', body: 'desktop_app_lock_body' },
  { section: 'computer', key: 'startAtLogin', title: 'desktop_start_at_login', body: 'desktop_start_at_login_body' },
];

// The sounds card's switch rows, between its output and device rows.
export const soundRows: readonly SwitchRow[] = [
  { section: 'sounds', key: 'ringLouder', title: 'desktop_ring_louder', body: 'desktop_ring_louder_body' },
  { section: 'sounds', key: 'ringback', title: 'desktop_ringback', body: 'desktop_ringback_body' },
  { section: 'sounds', key: 'endTone', title: 'settings_end_tone', body: 'desktop_end_tone_body' },
];

export type RowState = { checked: boolean; disabled: boolean; body: string };

// rowState: how a switch row shows the record. The app-lock row is off and
// disabled while the lock is unavailable, whatever the record holds.
export function rowState(row: SwitchRow, record: Record<string, unknown>, lockAvailable: boolean | null): RowState {
  if (row.key === 'appLock' && lockAvailable === false) {
    return { checked: false, disabled: true, body: 'desktop_app_lock_need' };
  }
  return { checked: record[row.key] === true, disabled: false, body: row.body };
}

// showLockAfter: the lock-after row follows while the lock is on and not
// known to be unavailable.
export function showLockAfter(record: Record<string, unknown>, lockAvailable: boolean | null): boolean {
  return record.appLock === true && lockAvailable !== false;
}

// lockChoiceShown: the lock-after choice marked for a stored value; a value
// outside the table locks after one minute, so "1m" is marked for it.
export function lockChoiceShown(value: unknown, choices: readonly string[]): string {
  return typeof value === 'string' && choices.includes(value) ? value : '1m';
}
