// Icons drawn many times over, as in every row of a conversation: each one a
// copy of the icon component's drawing, made once per icon and size. The
// component itself, per copy, costs a row more than all its text does.
import { mount, unmount, type Component } from 'svelte';
import type { Attachment } from 'svelte/attachments';

type Icon = Component<{ size?: number }>;

const drawn = new Map<Icon, Map<number, SVGElement>>();

function drawing(icon: Icon, size: number): SVGElement {
  let sizes = drawn.get(icon);
  if (!sizes) drawn.set(icon, (sizes = new Map()));
  let svg = sizes.get(size);
  if (!svg) {
    const host = document.createElement('div');
    const made = mount(icon, { target: host, props: { size } });
    svg = host.querySelector('svg')!.cloneNode(true) as SVGElement;
    void unmount(made);
    // The component's block markers are not part of the picture.
    const walker = document.createTreeWalker(svg, NodeFilter.SHOW_COMMENT);
    const marks: Node[] = [];
    while (walker.nextNode()) marks.push(walker.currentNode);
    for (const mark of marks) mark.parentNode?.removeChild(mark);
    sizes.set(size, svg);
  }
  return svg;
}

// Puts the icon first in the element it is attached to, as the component
// drawn there would be; a change of icon replaces it.
export function glyph(icon: Icon, size: number): Attachment<Element> {
  return (host) => {
    const svg = drawing(icon, size).cloneNode(true) as SVGElement;
    host.prepend(svg);
    return () => svg.remove();
  };
}
