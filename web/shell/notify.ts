// The message notification raised while the page lacks the focus.
import { display_name, is_voice_name } from '../chats/names';
import { invoke } from './bridge';
import { translate } from './texts';

type Line = { mine: boolean; kind: string; text: string; ttlSec?: number };
type Change = { key: string; changed: Line[]; news: boolean };
type Head = { key: string; name?: string | null; display: string };

export function notificationBody(line: Line, preview: boolean): { generic: boolean; body: string } {
  if (!preview) return { generic: true, body: translate('notif_message_text') };
  switch (line.kind) {
    case 'IMAGE':
      return { generic: false, body: translate('home_photo_preview') };
    case 'FILE':
      return {
        generic: false,
        body: translate(is_voice_name(line.text) ? 'home_voice_preview' : 'home_file_preview'),
      };
    case 'LOCATION':
      return { generic: false, body: translate('home_location_preview') };
    default:
      return {
        generic: false,
        body: (line.ttlSec ?? 0) > 0 ? translate('notif_message_title') : line.text,
      };
  }
}

export async function permitted(ask: boolean): Promise<boolean> {
  if (typeof Notification === 'undefined') return false;
  if (Notification.permission === 'granted') return true;
  if (!ask || Notification.permission === 'denied') return false;
  return (await Notification.requestPermission()) === 'granted';
}

export async function notifyMessage(change: Change, preview: boolean): Promise<void> {
  try {
    if (!change.news) return;
    const shown = change.changed.filter(
      (l) => !l.mine && ['TEXT', 'LOCATION', 'IMAGE', 'FILE'].includes(l.kind),
    );
    const line = shown[shown.length - 1];
    if (!line || document.hasFocus()) return;
    if (!(await permitted(true))) return;
    let title = '';
    try {
      const heads = await invoke<Head[]>('chat_heads');
      const head = heads.find((h) => h.key === change.key);
      title = head ? display_name(head) : '';
    } catch {
      title = '';
    }
    const { generic, body } = notificationBody(line, preview);
    new Notification(generic ? translate('notif_message_title') : title, { body });
  } catch {
    // Notifications are best effort.
  }
}
