// The start's choice of screen, run again when the keyring screen asks:
// none (the opening screen) while `me` is being asked.
import { invoke } from './bridge';
import { startGate, type Gate } from './gate';

export class StartState {
  gate = $state<Gate | null>(null);

  constructor(private readonly ask: () => Promise<Gate> = () => startGate(invoke)) {}

  async run(): Promise<void> {
    this.gate = null;
    this.gate = await this.ask();
  }
}
