// The quick-search window: twelve results, open or reveal with one key, Tab to continue in the
// main window. It shows no errors, tips, recent items or preview.
import { Command } from 'cmdk';
import { Bookmark, Code, File, FileText, Folder, Image, Sparkles, Table, Type } from 'lucide-react';
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useLang } from '../i18n/LangContext';
import { locationText } from '../lib/display';
import { commandHeld, keyCap } from '../lib/keys';
import { addRecent } from '../lib/search';
import { openItem, quickLook, request } from '../rpc';
import { invoke } from '../shell';
import { Highlight } from '../ui/Highlight';
import { Searching } from '../ui/Searching';
import { useDebounced } from '../ui/hooks';
import { asHits, type Hit } from '../ui/types';

function KindIcon({ hit }: { hit: Hit }) {
  if (hit.source === 'bookmark') return <Bookmark size={16} />;
  if (hit.kind === 'folder') return <Folder size={16} />;
  if (['pdf', 'docx', 'md', 'txt', 'pptx'].includes(hit.kind)) return <FileText size={16} />;
  if (['xlsx', 'csv'].includes(hit.kind)) return <Table size={16} />;
  if (hit.kind === 'code') return <Code size={16} />;
  if (hit.kind === 'image') return <Image size={16} />;
  return <File size={16} />;
}

function MatchIcon({ hit }: { hit: Hit }) {
  const { t } = useLang();
  const reason = hit.matched === 'text' || hit.matched === 'meaning' ? hit.matched : 'name';
  const Icon = reason === 'text' ? FileText : reason === 'meaning' ? Sparkles : Type;
  return (
    <span title={t.search.matched[reason]} className="shrink-0 text-faint-foreground">
      <Icon size={12} aria-label={t.search.matched[reason]} />
    </span>
  );
}

export function QuickSearch() {
  const { t } = useLang();
  const [text, setText] = useState('');
  const [hits, setHits] = useState<Hit[]>([]);
  const [marked, setMarked] = useState('');
  const [selection, setSelection] = useState('');
  const [spinner, setSpinner] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  const debounced = useDebounced(text.trim(), 120);

  useEffect(() => {
    const onFocus = () => {
      field.current?.focus();
      field.current?.select();
    };
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, []);

  useEffect(() => {
    if (debounced === '') {
      setHits([]);
      setSelection('');
      setSpinner(false);
      return;
    }
    let live = true;
    const timer = setTimeout(() => live && setSpinner(true), 200);
    request({ type: 'search', query: debounced, filters: {}, limit: 12 }, 'search')
      .then((r) => {
        if (!live) return;
        const list = asHits(r.hits);
        setHits(list);
        setMarked(debounced);
        setSelection(list.length ? String(list[0].item_id) : '');
      })
      .catch(() => {})
      .finally(() => {
        clearTimeout(timer);
        if (live) setSpinner(false);
      });
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [debounced]);

  const selected = hits.find((h) => String(h.item_id) === selection) ?? null;
  const open = async (hit: Hit, reveal: boolean) => {
    if (!reveal) addRecent({ item_id: hit.item_id, title: hit.title, uri: hit.uris[0] ?? '', source: hit.source });
    await openItem(hit.item_id, reveal).catch(() => {});
    await invoke('quick_hide').catch(() => {});
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const cmd = commandHeld(e);
    if (e.key === 'Enter' && !e.nativeEvent.isComposing) {
      e.preventDefault();
      if (selected) void open(selected, cmd);
    } else if (cmd && e.key.toLowerCase() === 'y') {
      e.preventDefault();
      if (selected) quickLook(selected.item_id).catch(() => {});
    } else if (e.key === 'Tab' && !e.shiftKey) {
      e.preventDefault();
      invoke('continue_in_window', { query: text }).catch(() => {});
    } else if (e.key === 'Escape') {
      e.preventDefault();
      if (text !== '') setText('');
      else invoke('quick_hide').catch(() => {});
    }
  };

  return (
    <Command shouldFilter={false} loop={false} value={selection} onValueChange={setSelection} onKeyDown={onKeyDown} className="flex h-full flex-col" label={t.quick.label}>
      <div className="flex items-center gap-2 border-b border-border px-3 py-2">
        <input
          ref={field}
          autoFocus
          aria-label={t.quick.label}
          placeholder={t.quick.placeholder}
          value={text}
          onChange={(e) => setText(e.target.value)}
          className="flex-1 bg-transparent text-[20px] outline-none"
        />
        {spinner && <Searching label={t.search.searching} />}
        <button className="text-muted-foreground" onMouseDown={(e) => e.preventDefault()} onClick={() => invoke('continue_in_window', { query: text }).catch(() => {})}>
          ⇥ {t.quick.fullWindow}
        </button>
      </div>
      <Command.List className="flex-1 overflow-auto">
        {hits.map((h) => (
          <Command.Item
            key={h.item_id}
            value={String(h.item_id)}
            onSelect={() => void open(h, false)}
            onPointerMove={() => setSelection(String(h.item_id))}
            className="flex h-[39px] cursor-default items-center gap-2 border-l-2 border-transparent px-3 data-[selected=true]:border-primary data-[selected=true]:bg-selected"
            data-testid="hit"
          >
            <KindIcon hit={h} />
            <span className="truncate"><Highlight text={h.title} query={marked} strong={String(h.item_id) === selection} /></span>
            <span className="ml-auto truncate text-muted-foreground">{locationText(h.uris[0] ?? '', h.source, t.search.bookmarkAt)}</span>
            <MatchIcon hit={h} />
          </Command.Item>
        ))}
      </Command.List>
      <div className="flex justify-between border-t border-border px-3 py-1 text-faint-foreground">
        <span>↵ {t.search.hint.open} · {keyCap('⌘↵')} {t.search.hint.reveal} · {keyCap('⌘Y')} {t.search.hint.quickLook}</span>
        <span>⇥ {t.quick.continue}</span>
      </div>
    </Command>
  );
}
