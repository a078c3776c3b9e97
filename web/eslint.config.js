import svelte from 'eslint-plugin-svelte';
import ts from 'typescript-eslint';

// Texts from people reach the page as text nodes only: {@html} is refused.
export default [
  { ignores: ['dist/', 'node_modules/'] },
  ...ts.configs.recommended,
  ...svelte.configs['flat/recommended'],
  {
    files: ['**/*.svelte', '**/*.svelte.ts'],
    languageOptions: { parserOptions: { parser: ts.parser } },
  },
  { rules: { 'svelte/no-at-html-tags': 'error' } },
];
