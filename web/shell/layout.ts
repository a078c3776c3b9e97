// The switch between one and two panes, by the window's inner width.
export function layout(width: number): { wide: boolean; listWidth: number } {
  const wide = width >= 840;
  const listWidth = Math.min(420, Math.max(320, Math.floor(width * 0.36)));
  return { wide, listWidth };
}

// unreadBadge: the chats tab's badge text, or none.
export function unreadBadge(count: number, enabled: boolean): string | null {
  if (!enabled || count <= 0) return null;
  return count > 9 ? '9+' : String(count);
}
