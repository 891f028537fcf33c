// The setups menu in the screen's tool area: the session kind's default board and the saved
// setups (open, rename, delete, copy a link), saving changes or a new setup, adding one from a link.
import { useState } from "react";
import { kindsOf } from "./registry";
import { KIND_NAMES, kindList, suits, type Kind, type Screen, type Setup } from "./setups";

interface MenuProps {
  kind: Kind;
  list: Setup[];
  open: Setup | null;
  edited: boolean;
  onOpen(s: Setup | null): void;
  onSaveNew(name: string): void;
  onSaveChanges(): void;
  onDrop(): void;
  onRename(s: Setup, name: string): void;
  onDelete(s: Setup): void;
  onCopy(s: Setup): void;
  onAddLink(text: string): boolean;
}

export function SetupsMenu(p: MenuProps) {
  const [shown, setShown] = useState(false);
  const [naming, setNaming] = useState(false);
  const [name, setName] = useState("");
  const [linking, setLinking] = useState(false);
  const [link, setLink] = useState("");
  const [linkError, setLinkError] = useState(false);
  const [renaming, setRenaming] = useState<string | null>(null);
  const label = p.open ? p.open.name : KIND_NAMES[p.kind];
  const screensTitle = (s: Screen[]) => "Puts back " + (s.length === 1 ? "its screen" : "its " + s.length + " screens") + ": " + s.map((x) => x.name).join(", ");
  return (
    <div className="board-setups">
      <button type="button" className="tool setups-button" data-hint-anchor="setups" aria-haspopup="true" aria-expanded={shown} aria-label={"Setup: " + label + (p.edited ? ", changes not saved" : "")} onClick={() => setShown(!shown)}>
        {label}
        {p.edited && <i className="board-edited-dot" />}
      </button>
      {shown && (
        <div className="board-setups-menu" role="menu" aria-label="Setups">
          <h4>Setups</h4>
          <div className={"board-setup-row" + (!p.open ? " board-on" : "")}>
            <button type="button" role="menuitem" onClick={() => p.onOpen(null)}>{KIND_NAMES[p.kind]}</button>
            <span className="board-tag">{p.edited && !p.open ? "Not saved" : "Default"}</span>
          </div>
          {p.list.map((s) => {
            const ks = suits(s.board, kindsOf);
            const fits = ks.includes(p.kind);
            const isOpen = p.open?.id === s.id;
            return (
              <div className={"board-setup-row" + (isOpen ? " board-on" : "") + (fits ? "" : " board-off")} key={s.id} data-setup={s.id}>
                {renaming === s.id ? (
                  <input
                    autoFocus maxLength={40} defaultValue={s.name} aria-label={"Rename " + s.name}
                    onKeyDown={(e) => {
                      if (e.key === "Enter") (p.onRename(s, e.currentTarget.value), setRenaming(null));
                      if (e.key === "Escape") (e.stopPropagation(), setRenaming(null));
                    }}
                    onBlur={(e) => (p.onRename(s, e.currentTarget.value), setRenaming(null))}
                  />
                ) : (
                  <button type="button" role="menuitem" disabled={!fits} aria-disabled={!fits} onClick={() => p.onOpen(s)}>{s.name}</button>
                )}
                {s.screens && (
                  <span className="board-screens-badge" title={screensTitle(s.screens)} aria-label={"with " + s.screens.length + (s.screens.length === 1 ? " screen" : " screens")}>
                    {s.screens.length}
                  </span>
                )}
                {isOpen && p.edited ? <span className="board-tag">Not saved</span> : ks.length < 3 ? <span className="board-tag">{kindList(ks)}</span> : null}
                <button type="button" className="board-row-tool" title="Copy link" aria-label={"Copy a link to " + s.name} onClick={() => p.onCopy(s)}>Link</button>
                <button type="button" className="board-row-tool" title="Rename" aria-label={"Rename " + s.name} onClick={() => setRenaming(s.id)}>Rename</button>
                <button type="button" className="board-row-tool" title="Delete" aria-label={"Delete " + s.name} onClick={() => p.onDelete(s)}>Delete</button>
              </div>
            );
          })}
          <footer>
            {p.edited && p.open && <button type="button" onClick={p.onSaveChanges}>{"Save changes to " + p.open.name}</button>}
            {p.edited && <button type="button" onClick={p.onDrop}>Drop changes</button>}
            {naming ? (
              <form onSubmit={(e) => { e.preventDefault(); p.onSaveNew(name); setNaming(false); setName(""); }}>
                <input autoFocus maxLength={40} value={name} placeholder={p.open ? p.open.name + " copy" : "My board"} aria-label="Name the new setup" onChange={(e) => setName(e.currentTarget.value)} />
                <button type="submit">Save</button>
              </form>
            ) : (
              <button type="button" onClick={() => { setNaming(true); setName(""); }}>{p.open ? "Save a copy" : "Save this board"}</button>
            )}
            {linking ? (
              <form onSubmit={(e) => { e.preventDefault(); const ok = p.onAddLink(link); setLinkError(!ok); if (ok) (setLinking(false), setLink("")); }}>
                <input autoFocus value={link} aria-label="Paste a setup's link" placeholder="Paste a setup's link" onChange={(e) => (setLink(e.currentTarget.value), setLinkError(false))} />
                <button type="submit">Add</button>
                {linkError && <p className="board-error" role="alert">That link has no setup in it</p>}
              </form>
            ) : (
              <button type="button" onClick={() => setLinking(true)}>Add from a link</button>
            )}
          </footer>
        </div>
      )}
    </div>
  );
}
