// A voice message is a file named "voice-", the date as eight digits, "-",
// the time as six digits, ".m4a": every screen tells one by this name alone.
const voiceName = /^voice-\d{8}-\d{6}\.m4a$/;

export function is_voice_name(name: unknown): boolean {
  return typeof name === 'string' && voiceName.test(name);
}
