// The person dialog's state: its modes, the person's address and the
// actions, apart from the markup so that the failures can be tested.
import { invoke, type Args } from '../shell/bridge';
import { translate } from '../shell/texts';
import { home_failure_text } from '../chats/names';

export type Mode = 'menu' | 'rename' | 'block' | 'report' | 'delete';
export type Address = { code: string; uri: string };
export type PersonCall = <T>(name: string, args?: Args) => Promise<T>;

// A failure's detail when it has one, a text failure as it is, else the
// generic text.
export function action_failure_text(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure && typeof failure === 'object') {
    const detail = (failure as { detail?: unknown }).detail;
    if (typeof detail === 'string' && detail !== '') return detail;
  }
  return translate('home_error_title');
}

export class PersonState {
  mode = $state<Mode>('menu');
  address = $state.raw<Address | null>(null);
  copied_what = $state<'code' | 'link' | null>(null);
  new_name = $state('');
  error = $state<string | null>(null);
  busy = $state(false);
  // A report that found no mail program still blocked the person: the
  // lists behind the dialog refresh however it is closed.
  private changed = false;
  private copied_timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    readonly key: string,
    readonly name: string,
    readonly saved: boolean,
    readonly blocked: boolean,
    private readonly onclose: (changed: boolean) => void,
    private readonly call: PersonCall = invoke as PersonCall,
    private readonly copy: (text: string) => Promise<void> = (text) => navigator.clipboard.writeText(text),
  ) {}

  start(): () => void {
    this.call<Address>('contact_address', { key: this.key }).then(
      (address) => (this.address = address),
      () => {},
    );
    return () => {
      if (this.copied_timer !== null) clearTimeout(this.copied_timer);
    };
  }

  cancel(): void {
    this.onclose(this.changed);
  }

  start_rename(): void {
    this.new_name = this.saved ? this.name : '';
    this.error = null;
    this.mode = 'rename';
  }

  // Runs an action; success closes the dialog, a failure stays in it.
  private async run(action: () => Promise<unknown>): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.error = null;
    try {
      await action();
      this.onclose(true);
    } catch (failure) {
      this.error = action_failure_text(failure);
    } finally {
      this.busy = false;
    }
  }

  rename(): Promise<void> {
    return this.run(() => this.call('contact_rename', { key: this.key, name: this.new_name.trim() }));
  }

  block(): Promise<void> {
    return this.run(() => this.call('block', { key: this.key }));
  }

  unblock(): Promise<void> {
    return this.run(() => this.call('unblock', { key: this.key }));
  }

  // Its text promises the conversation and photos are gone: a failure to
  // delete them is shown and the dialog stays, so that pressing retries.
  delete_everything(): Promise<void> {
    return this.run(async () => {
      await this.call('remove_contact', { key: this.key });
      this.changed = true;
      await this.call('chat_delete_conversation', { key: this.key });
    });
  }

  // False: no mail program, though the person is blocked. A failed command
  // blocked nobody: the generic text, and nothing reported as changed.
  async report(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.error = null;
    try {
      const opened = await this.call<boolean>('report_block', { key: this.key });
      if (opened === true) {
        this.onclose(true);
      } else {
        this.changed = true;
        this.error = translate('report_no_mail_app');
      }
    } catch (failure) {
      this.error = home_failure_text(failure);
    } finally {
      this.busy = false;
    }
  }

  async copy_address(what: 'code' | 'link'): Promise<void> {
    if (!this.address) return;
    try {
      await this.copy(what === 'code' ? this.address.code : this.address.uri);
    } catch {
      return;
    }
    this.copied_what = what;
    if (this.copied_timer !== null) clearTimeout(this.copied_timer);
    this.copied_timer = setTimeout(() => {
      this.copied_timer = null;
      this.copied_what = null;
    }, 2000);
  }
}
