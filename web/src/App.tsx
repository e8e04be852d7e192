import { useMemo } from 'react';

/** One page, three roots, chosen by the address's "view" parameter. */
export function App() {
  const view = useMemo(() => new URLSearchParams(window.location.search).get('view'), []);
  const root = view === 'settings' ? 'settings' : view === 'quick' ? 'quick' : 'main';
  return <div data-root={root} className="h-full bg-background text-foreground" />;
}
