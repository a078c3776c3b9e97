// The people tab's state: the add form and its pictures, the contact list
// and the nearby peers; apart from the markup so that it can be tested.
import {
  call_nearby,
  dial,
  dial_failure_text,
  nearby_list,
  on_nearby_change,
  type Invoke,
  type Listen,
  type NearbyView,
} from '../calls/words';
import { invoke, listen } from '../shell/bridge';
import { translate } from '../shell/texts';
import { peopleFailureText } from './codes';

export type ContactView = { key: string; display: string; name: string; verified: boolean; blocked: boolean };

// The first picture among files, by the type the page was given.
export function firstPicture(files: Iterable<File> | ArrayLike<File> | null | undefined): File | null {
  for (const file of Array.from(files ?? [])) if (file.type.startsWith('image/')) return file;
  return null;
}

export type ContactRow = {
  title: string;
  tag: 'blocked' | 'verified' | 'not_verified';
  chatLabel: string;
  // The name handed to the conversation and the person dialog.
  chatName: string;
  canCall: boolean;
};

export function contactRow(contact: ContactView): ContactRow {
  const chatName = contact.name || contact.display;
  return {
    title: contact.name || translate('contact_unknown'),
    tag: contact.blocked ? 'blocked' : contact.verified ? 'verified' : 'not_verified',
    chatLabel: `${translate('call_chat')} ${chatName}`,
    chatName,
    canCall: !contact.blocked,
  };
}

export type NearbyRow = {
  // A peer with a name is a contact: titled by the name over the display
  // code; one without is shown by the display code and a hint to save.
  named: boolean;
  title: string;
  subtitle: string;
  dialogName: string;
  canCall: boolean;
  callLabel: string;
};

export function nearbyRow(peer: NearbyView): NearbyRow {
  const named = typeof peer.name === 'string';
  const title = named ? peer.name || translate('contact_unknown') : peer.display;
  return {
    named,
    title,
    subtitle: named ? peer.display : translate('home_tap_to_save'),
    dialogName: (named && peer.name) || peer.display,
    canCall: named && !peer.blocked,
    callLabel: `${translate('call_line_call')} ${title}`,
  };
}

export class PeopleState {
  contacts = $state<ContactView[] | null>(null);
  nearby = $state<NearbyView[]>([]);
  error = $state<string | null>(null);
  code = $state('');
  name = $state('');
  formOpen = $state(false);
  dragging = $state(false);
  scannerOpen = $state(false);
  nearbyDialog = $state<NearbyView | null>(null);
  contactDialog = $state<ContactView | null>(null);
  readonly canAdd = $derived(this.code.trim() !== '');

  constructor(
    private readonly call: Invoke = invoke,
    private readonly on: Listen = listen,
  ) {}

  // start fetches both lists and follows the nearby peers; answers the stop
  // action.
  start(): () => void {
    void this.loadContacts();
    void this.loadNearby();
    return on_nearby_change((peers) => (this.nearby = peers), this.on);
  }

  async loadContacts(): Promise<void> {
    try {
      this.contacts = await this.call<ContactView[]>('contacts');
    } catch (failure) {
      this.error = peopleFailureText(failure);
    }
  }

  async loadNearby(): Promise<void> {
    try {
      this.nearby = await nearby_list(this.call);
    } catch {
      // the list stays as it was
    }
  }

  // A link from outside goes into the form; nothing is added until Add.
  takeLink(link: string | null | undefined): void {
    if (!link) return;
    this.code = link;
    this.error = null;
    this.formOpen = true;
  }

  // add sends both fields as typed: the core trims and reads them.
  async add(): Promise<void> {
    if (!this.canAdd) return;
    this.error = null;
    try {
      await this.call('add_contact', { link: this.code, name: this.name });
      this.code = '';
      this.name = '';
      await this.loadContacts();
    } catch (failure) {
      this.error = peopleFailureText(failure);
    }
  }

  // readPicture puts the text of the picture's QR code into the field.
  async readPicture(file: Blob): Promise<void> {
    this.error = null;
    this.formOpen = true;
    try {
      const bytes = new Uint8Array(await file.arrayBuffer());
      this.code = await this.call<string>('read_qr_image', bytes);
    } catch (failure) {
      this.error = peopleFailureText(failure);
    }
  }

  // A paste anywhere while the tab is shown: answers whether it carried a
  // picture, which is then read; text pastes are left alone.
  paste(files: Iterable<File> | ArrayLike<File> | null | undefined): boolean {
    const picture = firstPicture(files);
    if (picture) void this.readPicture(picture);
    return picture !== null;
  }

  drop(files: Iterable<File> | ArrayLike<File> | null | undefined): void {
    this.dragging = false;
    const picture = firstPicture(files);
    if (picture) void this.readPicture(picture);
  }

  // The scanner's first read fills the field.
  scanned(text: string): void {
    this.scannerOpen = false;
    this.error = null;
    this.code = text;
  }

  async dialContact(key: string): Promise<void> {
    try {
      await dial(key, this.call);
    } catch (failure) {
      this.error = dial_failure_text(failure);
    }
  }

  async callPeer(key: string): Promise<void> {
    try {
      await call_nearby(key, this.call);
    } catch (failure) {
      this.error = dial_failure_text(failure);
    }
  }

  // A person dialog closed; what it changed is fetched again.
  dialogClosed(changed: boolean): void {
    const fromNearby = this.nearbyDialog !== null;
    this.nearbyDialog = null;
    this.contactDialog = null;
    if (!changed) return;
    void this.loadContacts();
    if (fromNearby) void this.loadNearby();
  }
}
