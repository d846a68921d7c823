import { mount } from 'svelte';
import './app.css';
import AppRoot from './AppRoot.svelte';
import { initLocale } from './lib/i18n';
import { initTheme } from './lib/theme';

// Language and theme first, so that the first frame is already right.
initLocale();
initTheme();
mount(AppRoot, { target: document.getElementById('app')! });
