// The screens' text binding: reads an observable copy of the current locale, so every text
// follows a change of language without the view being rebuilt.
import { getLocale, onLocaleChange, translate } from './i18n';

const state = $state({ code: getLocale() as string });
onLocaleChange(() => {
  state.code = getLocale();
});

export function t(key: string, params?: Record<string, unknown>): string {
  void state.code;
  return translate(key, params);
}
