import { fireEvent, render, screen } from '@solidjs/testing-library';
import { createSignal } from 'solid-js';
import { describe, expect, it, vi } from 'vitest';
import { Button } from '../../src/components/ui/button';
import { Tabs, TabsContent, TabsList, TabsTrigger } from '../../src/components/ui/tabs';
import { Toggle } from '../../src/components/ui/toggle';
import { mergeClasses } from '../../src/lib/classes';
import { ThemeProvider, useTheme } from '../../src/theme';

describe('mergeClasses', () => {
  it.each([
    ['later class wins', ['px-3', 'px-5'], 'px-5'],
    ['shorthand drops its parts', ['pl-2 pr-4 py-1', 'p-0'], 'p-0'],
    ['our soft shadow replaces a framework shadow', ['shadow-lg', 'shadow-soft'], 'shadow-soft'],
    ['and the other way round', ['shadow-soft', 'shadow-lg'], 'shadow-lg'],
    ['token colours merge by property', ['bg-primary text-primary-foreground', 'bg-destructive'], 'text-primary-foreground bg-destructive'],
    ['conditions are kept apart', ['hover:bg-muted', 'bg-card'], 'hover:bg-muted bg-card'],
    ['font size drops line height', ['leading-relaxed', 'text-sm'], 'text-sm'],
    ['conditional tables and empty parts', ['a', { b: true, c: false }, null, false, ['d']], 'a b d'],
  ] as const)('%s', (_name, parts, expected) => {
    expect(mergeClasses(...(parts as unknown as string[]))).toBe(expected);
  });
});

describe('kit components', () => {
  it("gives a caller's class precedence over the size's radius", () => {
    render(() => (
      <Button size="xs" class="rounded-lg">
        go
      </Button>
    ));
    const cls = screen.getByRole('button').className.split(' ');
    expect(cls).toContain('rounded-lg');
    expect(cls).not.toContain('rounded-md');
    expect(screen.getByRole('button').dataset.slot).toBe('button');
  });

  it('a Button without a type submits its form', () => {
    const submitted = vi.fn((e: Event) => e.preventDefault());
    render(() => (
      <form onSubmit={submitted}>
        <Button>send</Button>
      </form>
    ));
    fireEvent.click(screen.getByRole('button'));
    expect(submitted).toHaveBeenCalledTimes(1);
  });

  it('a Toggle follows only its owner', () => {
    const asked = vi.fn();
    render(() => (
      <Toggle pressed={false} onPressedChange={asked}>
        x
      </Toggle>
    ));
    const button = screen.getByRole('button');
    fireEvent.click(button);
    fireEvent.click(button);
    expect(asked.mock.calls).toEqual([[true], [true]]);
    expect(button.getAttribute('aria-pressed')).toBe('false');
    expect(button.getAttribute('type')).toBe('button');
  });

  it('Tabs: a click on the active tab reports again; leaving a tab discards its content', () => {
    const changes: string[] = [];
    let built = 0;
    function Counted() {
      built++;
      const [n, setN] = createSignal(0);
      return <button onClick={() => setN(n() + 1)}>count {n()}</button>;
    }
    render(() => (
      <Tabs defaultValue="a" onChange={(v) => changes.push(v)}>
        <TabsList variant="line">
          <TabsTrigger value="a">A</TabsTrigger>
          <TabsTrigger value="b">B</TabsTrigger>
        </TabsList>
        <TabsContent value="a">
          <Counted />
        </TabsContent>
        <TabsContent value="b">other</TabsContent>
      </Tabs>
    ));
    fireEvent.click(screen.getByText('count 0'));
    expect(screen.getByText('count 1')).toBeTruthy();
    fireEvent.click(screen.getByText('A'));
    fireEvent.click(screen.getByText('B'));
    expect(screen.queryByText(/count/)).toBeNull();
    expect(screen.getByText('B').hasAttribute('data-active')).toBe(true);
    fireEvent.click(screen.getByText('A'));
    expect(screen.getByText('count 0')).toBeTruthy();
    expect(built).toBe(2);
    expect(changes).toEqual(['a', 'b', 'a']);
  });

  it("Tabs: a trigger's own onClick runs besides the selection, in both handler forms", () => {
    const seen: string[] = [];
    render(() => (
      <Tabs defaultValue="a">
        <TabsList>
          <TabsTrigger value="a">A</TabsTrigger>
          <TabsTrigger value="b" onClick={() => seen.push('plain')}>B</TabsTrigger>
          <TabsTrigger value="c" onClick={[(data: string) => seen.push(data), 'bound']}>C</TabsTrigger>
        </TabsList>
        <TabsContent value="b">content b</TabsContent>
        <TabsContent value="c">content c</TabsContent>
      </Tabs>
    ));
    fireEvent.click(screen.getByText('B'));
    expect(screen.getByText('content b')).toBeTruthy();
    fireEvent.click(screen.getByText('C'));
    expect(screen.getByText('content c')).toBeTruthy();
    expect(seen).toEqual(['plain', 'bound']);
  });

  it('Tabs parts outside Tabs are refused', () => {
    expect(() => render(() => <TabsTrigger value="a">A</TabsTrigger>)).toThrow(
      'Tabs compound components must be used within a <Tabs> component',
    );
  });
});

describe('ThemeProvider', () => {
  it('drops a stored theme choice and answers light', () => {
    window.localStorage.setItem('mirovane_theme', 'dark');
    let resolved = '';
    function Probe() {
      resolved = useTheme().resolvedTheme();
      return null;
    }
    render(() => (
      <ThemeProvider>
        <Probe />
      </ThemeProvider>
    ));
    expect(window.localStorage.getItem('mirovane_theme')).toBeNull();
    expect(resolved).toBe('light');
    expect(() => render(() => <Probe />)).toThrow('useTheme must be used within a ThemeProvider');
  });
});
