import '@fontsource-variable/inter';
import '../assets/app.css';

import { mount } from 'svelte';

import AppRoot from './AppRoot.svelte';
import { interfaceLanguage, textDirection } from './texts';

const root = document.documentElement;
root.setAttribute('lang', interfaceLanguage);
root.setAttribute('dir', textDirection(interfaceLanguage));

mount(AppRoot, { target: document.getElementById('app') as HTMLElement });
