// The screens' text binding: reads an observable change counter, so every text follows a change
// of language without the view being rebuilt. A counter rather than the code: the module may load
// before the stored locale is read, and a change back to the code it started with must still count.
import { onLocaleChange, translate } from './i18n';

const state = $state({ changes: 0 });
onLocaleChange(() => {
  state.changes += 1;
});

export function t(key: string, params?: Record<string, unknown>): string {
  void state.changes;
  return translate(key, params);
}
