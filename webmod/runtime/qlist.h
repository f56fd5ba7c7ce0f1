/*
 * qlist.h - append to and unlink from the doubly linked lists {first, last}
 * of parameter entries and multipart parts (internal to the runtime).
 */
#ifndef QLIST_H
#define QLIST_H

template <typename List, typename Node>
void qinlast(List *list, Node *node)
{
    node->next = nullptr;
    node->prev = list->last;
    if (list->last)
        list->last->next = node;
    else
        list->first = node;
    list->last = node;
}

template <typename List, typename Node>
void qoutany(List *list, Node *node)
{
    if (node->prev)
        node->prev->next = node->next;
    else
        list->first = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        list->last = node->prev;
    node->prev = node->next = nullptr;
}

#endif
