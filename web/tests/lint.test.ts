import { ESLint } from 'eslint';
import { describe, expect, it } from 'vitest';

// The rule that keeps people's texts out of markup.
describe('lint', () => {
  it('refuses {@html} in a component', async () => {
    const eslint = new ESLint({ cwd: new URL('..', import.meta.url).pathname });
    const [result] = await eslint.lintText('<p>{@html text}</p>\n', { filePath: 'shell/Probe.svelte' });
    expect(result.messages.map((m) => m.ruleId)).toContain('svelte/no-at-html-tags');
    expect(result.errorCount).toBeGreaterThan(0);
  });
});
