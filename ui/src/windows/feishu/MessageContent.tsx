// One message's text. Messages come from other people, so Markdown is
// rendered without any HTML of its own (raw HTML shows as text), images are
// never fetched (their alt text shows), and only web and mail addresses
// become links, opened outside the page without opener or referrer; a mail
// link fills in no more than recipients, subject and body.

import type { CSSProperties, ReactNode } from 'react';
import Markdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';

const LINK_SCHEMES = new Set(['http:', 'https:', 'mailto:']);
// What a mail link may fill in. Anything else (a mail client's "attach=",
// say) would let a message reach into the user's files.
const MAIL_FIELDS = new Set(['to', 'cc', 'subject', 'body']);

function fieldName(piece: string): string {
  const name = piece.split('=', 1)[0];
  try {
    return decodeURIComponent(name).toLowerCase();
  } catch {
    return '';
  }
}

// A mail link with its recipients and only the fields above.
function mailHref(parsed: URL): string {
  const kept = parsed.search
    .slice(1)
    .split('&')
    .filter((piece) => MAIL_FIELDS.has(fieldName(piece)));
  return `mailto:${parsed.pathname}${kept.length > 0 ? `?${kept.join('&')}` : ''}`;
}

// The address when it is absolute and of a scheme that may open, else null.
export function safeHref(url: string | undefined | null): string | null {
  if (!url) return null;
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return null; // relative addresses would point into the page itself
  }
  if (!LINK_SCHEMES.has(parsed.protocol)) return null;
  return parsed.protocol === 'mailto:' ? mailHref(parsed) : parsed.href;
}

interface MdNode {
  type: string;
  value?: string;
  children?: MdNode[];
}

// Raw HTML in a message becomes its own text.
function remarkHtmlAsText() {
  const walk = (node: MdNode) => {
    if (node.type === 'html') node.type = 'text';
    node.children?.forEach(walk);
  };
  return (tree: MdNode) => walk(tree);
}

const components: Components = {
  a: ({ href, children }) => {
    const safe = safeHref(href);
    if (!safe) return <span>{children}</span>;
    return (
      <a href={safe} target="_blank" rel="noopener noreferrer" className="text-indigo-500 underline">
        {children}
      </a>
    );
  },
  img: ({ alt }) => <span>{alt ?? ''}</span>,
  p: ({ children }) => <p className="my-1 whitespace-pre-wrap">{children}</p>,
  ul: ({ children }) => <ul className="my-1 list-disc pl-5">{children}</ul>,
  ol: ({ children }) => <ol className="my-1 list-decimal pl-5">{children}</ol>,
  h1: ({ children }) => <h1 className="my-1 text-[14px] font-semibold">{children}</h1>,
  h2: ({ children }) => <h2 className="my-1 text-[13.5px] font-semibold">{children}</h2>,
  h3: ({ children }) => <h3 className="my-1 text-[13px] font-semibold">{children}</h3>,
  strong: ({ children }) => <strong className="font-semibold">{children}</strong>,
  em: ({ children }) => <em className="italic">{children}</em>,
  del: ({ children }) => <del className="line-through opacity-70">{children}</del>,
  code: ({ children, className }) => (
    <code className={`rounded bg-black/5 px-1 font-mono text-[12px] dark:bg-white/10 ${className ?? ''}`}>{children}</code>
  ),
  pre: ({ children }) => (
    <pre className="my-1 overflow-x-auto rounded bg-black/5 p-2 font-mono text-[12px] dark:bg-white/10">{children}</pre>
  ),
  hr: () => <hr className="my-2 opacity-20" />,
  blockquote: ({ children }) => <blockquote className="my-1 border-l-2 border-current/80 pl-2">{children}</blockquote>,
  table: ({ children }) => <table className="my-1 border-collapse text-[12px]">{children}</table>,
  th: ({ children }) => <th className="border border-current/20 px-2 py-0.5 font-semibold">{children}</th>,
  td: ({ children }) => <td className="border border-current/20 px-2 py-0.5">{children}</td>,
};

// Every address is checked again where it is drawn; this keeps anything
// else (an image's source, say) from ever carrying one.
const urlTransform = (url: string) => safeHref(url) ?? '';

export function MessageContent({
  content,
  isMarkdown,
  style,
}: {
  content: string;
  isMarkdown: boolean;
  style?: CSSProperties;
}): ReactNode {
  if (!isMarkdown) {
    return (
      <div className="whitespace-pre-wrap break-words" style={style}>
        {content}
      </div>
    );
  }
  return (
    <div className="break-words" style={style}>
      <Markdown remarkPlugins={[remarkGfm, remarkHtmlAsText]} components={components} urlTransform={urlTransform}>
        {content}
      </Markdown>
    </div>
  );
}
