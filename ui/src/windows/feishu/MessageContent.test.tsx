import { afterEach, describe, expect, it, vi } from 'vitest';
import { mount, type Mounted } from '../../test/render';
import { MessageContent, safeHref } from './MessageContent';

// The first render loads React and the Markdown renderer: slow on a busy machine.
vi.setConfig({ testTimeout: 30_000 });

let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
});

function render(content: string, isMarkdown = true): HTMLElement {
  mounted = mount(<MessageContent content={content} isMarkdown={isMarkdown} />);
  return mounted.container;
}

function eventAttributes(root: HTMLElement): string[] {
  return [...root.querySelectorAll('*')].flatMap((el) =>
    [...el.attributes].filter((a) => a.name.toLowerCase().startsWith('on')).map((a) => `${el.tagName}.${a.name}`),
  );
}

describe('hostile messages', () => {
  it.each<[string, string]>([
    ['a script tag', '<script>alert(1)</script>'],
    ['an image with onerror', 'hi <img src=x onerror="alert(1)"> there'],
    ['a javascript: link', '[click](javascript:alert(1))'],
    ['a data: link', '[click](data:text/html,<script>alert(1)</script>)'],
    ['an HTML anchor', '<a href="https://evil.example/">x</a>'],
    ['a remote image', '![pic](https://evil.example/track.png)'],
    ['a reference image', '![pic][r]\n\n[r]: https://evil.example/r.png'],
    ['a javascript autolink', '<javascript:alert(1)>'],
    ['an iframe', '<iframe src="https://evil.example/"></iframe>'],
    ['a relative link', '[home](/?window=main)'],
  ])('%s renders no script, event attribute, image, frame or link', (_, content) => {
    const root = render(content);
    expect(root.querySelector('script, img, iframe, object, embed, a, form, style')).toBeNull();
    expect(eventAttributes(root)).toEqual([]);
  });

  it('raw HTML shows as its own text', () => {
    const root = render('before <b onclick="x()">bold</b> <script>alert(1)</script> after');
    expect(root.textContent).toContain('<b onclick="x()">');
    expect(root.textContent).toContain('<script>');
    expect(root.querySelector('b')).toBeNull();
  });

  it('plain text is never parsed', () => {
    const root = render('<img src=x onerror=alert(1)> **not bold**', false);
    expect(root.querySelector('img, strong')).toBeNull();
    expect(root.textContent).toBe('<img src=x onerror=alert(1)> **not bold**');
  });
});

describe('safe links', () => {
  it.each([
    ['[site](https://example.com/a?b=1)', 'https://example.com/a?b=1'],
    ['[site](http://example.com/)', 'http://example.com/'],
    ['[mail](mailto:li@example.com)', 'mailto:li@example.com'],
    ['see www.example.com now', 'http://www.example.com/'],
    ['see https://example.com/x now', 'https://example.com/x'],
  ])('%s opens %s in a new window without opener or referrer', (content, href) => {
    const a = render(content).querySelector('a')!;
    expect(a.getAttribute('href')).toBe(href);
    expect(a.getAttribute('target')).toBe('_blank');
    expect(a.getAttribute('rel')).toBe('noopener noreferrer');
  });

  it.each<[string, string | null]>([
    ['https://x.example/', 'https://x.example/'],
    ['HTTPS://X.EXAMPLE/', 'https://x.example/'],
    ['mailto:a@b', 'mailto:a@b'],
    [' javascript:alert(1)', null],
    ['java\tscript:alert(1)', null],
    ['vbscript:x', null],
    ['file:///etc/passwd', null],
    ['//evil.example/', null],
    ['#top', null],
    ['', null],
  ])('safeHref(%j) is %j', (url, expected) => {
    expect(safeHref(url)).toBe(expected);
  });

  // A mail link keeps its recipients, subject and body; whatever else a
  // mail client would act on is dropped.
  it.each<[string, string]>([
    ['mailto:a@b?subject=Hi%20there&body=See%20you', 'mailto:a@b?subject=Hi%20there&body=See%20you'],
    ['mailto:a@b?attach=/home/u/.ssh/id_rsa', 'mailto:a@b'],
    ['mailto:a@b?subject=x&attach=%2Fetc%2Fpasswd&body=y', 'mailto:a@b?subject=x&body=y'],
    ['mailto:a@b?ATTACHMENT=x&Cc=c@d&TO=e@f', 'mailto:a@b?Cc=c@d&TO=e@f'],
    ['mailto:?to=a@b&bcc=spy@evil&in-reply-to=x', 'mailto:?to=a@b'],
    ['mailto:a@b?%61ttach=x&subject', 'mailto:a@b?subject'],
    ['mailto:a@b?%E0%A4%A=x&body=z', 'mailto:a@b?body=z'],
  ])('the mail link %j keeps only %j', (url, expected) => {
    expect(safeHref(url)).toBe(expected);
  });
});

describe('the GitHub-flavoured extensions', () => {
  it('tables, strikethrough and task lists', () => {
    const root = render('| a | b |\n|---|---|\n| 1 | 2 |\n\n~~gone~~\n\n- [x] done\n- [ ] todo');
    expect(root.querySelectorAll('table td')).toHaveLength(2);
    expect(root.querySelector('del')?.textContent).toBe('gone');
    const boxes = [...root.querySelectorAll('input[type="checkbox"]')] as HTMLInputElement[];
    expect(boxes.map((b) => b.checked)).toEqual([true, false]);
  });
});
