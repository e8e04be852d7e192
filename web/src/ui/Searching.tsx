// The "searching" mark beside a search field: shown by both search pages once a search has run
// past its spinner delay.
import { Loader2 } from 'lucide-react';

export function Searching({ label }: { label: string }) {
  return (
    <span className="flex items-center gap-1 text-muted-foreground" data-testid="spinner">
      <Loader2 size={14} className="animate-spin" />
      {label}
    </span>
  );
}
