// The icon vocabulary: the only icons the interface draws.
export const iconNames: readonly string[] = [
  'arrow-left', 'badge-check', 'bell', 'camera', 'check', 'check-check', 'chevron-down', 'circle',
  'circle-alert', 'circle-check', 'circle-question-mark', 'clock', 'copy', 'database', 'download',
  'ellipsis-vertical', 'file', 'file-text', 'flag', 'forward', 'globe', 'image', 'image-up', 'info',
  'key-round', 'link', 'loader-circle', 'lock', 'lock-keyhole', 'map-pin', 'maximize-2',
  'message-circle', 'messages-square', 'mic', 'mic-off', 'minimize-2', 'monitor', 'network',
  'palette', 'paperclip', 'pause', 'phone', 'phone-incoming', 'phone-missed', 'phone-off',
  'phone-outgoing', 'play', 'qr-code', 'rotate-cw', 'scan-line', 'send-horizontal', 'settings',
  'shield-check', 'switch-camera', 'timer', 'trash', 'upload', 'user-plus', 'user-x', 'users',
  'video', 'video-off', 'volume-2',
];
